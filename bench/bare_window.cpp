// A bare WebKitGTK window showing a static page served from embedded files the way the app serves
// its own: WebKit's own start-up, the floor the app's start-up is measured against
// (bench/window-start.mjs --floor). It takes `--automation` as the app does, so WebKitWebDriver starts
// both the same way. With `--page FILE` the page is FILE (read before the window exists) and every
// other file is the app's own embedded one: the app's home as static markup with the app's styles and
// no script, WebKit's cost of drawing that very page. Measures nothing itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/renderer.hpp"

namespace desktop::shell {
const AssetTable& bare_assets();
}

namespace {

using desktop::shell::Served;

constexpr const char* scheme = "bare";
constexpr const char* start_page = "bare://localhost/index.html";
WebKitWebView* the_view = nullptr;
std::optional<std::string> static_page;

Served serve_request(std::string_view path) {
  if (!static_page) return desktop::shell::serve(desktop::shell::bare_assets(), path);
  if (path == "/index.html") return Served{200, "text/html", *static_page, {}};
  return desktop::shell::serve(desktop::shell::embedded_assets(), path);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  Served served = serve_request(webkit_uri_scheme_request_get_path(request));
  GBytes* body = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [key, value] : served.headers) soup_message_headers_append(headers, key.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-window");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* { return the_view; }), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    automation = automation || std::strcmp(argv[i], "--automation") == 0;
    if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) return 2;
      std::ostringstream text;
      text << in.rdbuf();
      static_page = text.str();
    }
  }
  desktop::shell::choose_renderer();
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  WebKitWebContext* web = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  webkit_web_context_register_uri_scheme(web, scheme, on_scheme_request, nullptr, nullptr);
  webkit_web_context_set_automation_allowed(web, automation ? TRUE : FALSE);
  if (automation) g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);

  the_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "is-controlled-by-automation",
                                          automation ? TRUE : FALSE, nullptr));
  g_object_unref(web);
  g_signal_connect(the_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }), nullptr);

  // The app's default window size.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(the_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(the_view, start_page);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
