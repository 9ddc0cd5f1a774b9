#pragma once
// A hook for the end-to-end test of the real executable: when VARNHOLME_E2E_PROBE names a script,
// the shell runs it in the loaded page, then tries a remote navigation, saves a screenshot and the
// results in VARNHOLME_E2E_OUT and closes the window. Without the variable nothing here acts.
#include <string>

#include <webkit2/webkit2.h>

namespace desktop::shell::e2e {

bool enabled();
// Adds a document-start script that records the page's content-security-policy violations.
void install(WebKitUserContentManager* content);
void load_changed(WebKitWebView* view, WebKitLoadEvent event);
void navigation_refused(const std::string& uri);

}  // namespace desktop::shell::e2e
