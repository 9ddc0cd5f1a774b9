#pragma once
#include <string>
#include <string_view>

namespace desktop::shell {

// The script injected into the page before its own scripts: window.__VARNHOLME__ with
//   invoke(cmd, args) -> Promise resolving with the JSON answer, rejecting with the error text;
//   listen(event, handler) -> Promise<unlisten function>; the handler receives the payload;
//   drawing: "software" when the window is drawn without a GPU, else "gpu".
// `token` ties the page's messages to this run of the shell.
std::string bridge_script(std::string_view token, bool software_drawing);

}  // namespace desktop::shell
