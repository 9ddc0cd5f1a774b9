#pragma once
#include <string>
#include <string_view>

namespace desktop::shell {

// The script injected into the page before its own scripts: window.__VARNHOLME__ with
//   invoke(cmd, args) -> Promise resolving with the JSON answer, rejecting with the error text;
//   listen(event, handler) -> Promise<unlisten function>; the handler receives the payload.
// `token` ties the page's messages to this run of the shell.
std::string bridge_script(std::string_view token);

}  // namespace desktop::shell
