#pragma once
// The application context: identity, the one window, the page's origin, and what the page may call.
// Fixed at build time; nothing here is read from disk or the environment.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::shell {

inline constexpr std::string_view package_name = "varnholme-desktop";
inline constexpr std::string_view main_window_label = "main";

// The scheme the embedded front end is served on, and the page the window opens.
inline constexpr std::string_view app_scheme = "varnholme";
inline constexpr std::string_view app_origin = "varnholme://localhost";
inline constexpr std::string_view app_page_url = "varnholme://localhost/index.html";
// Debug builds load the front end from the development server instead.
inline constexpr std::string_view dev_origin = "http://127.0.0.1:4370";
inline constexpr std::string_view dev_page_url = "http://127.0.0.1:4370/";

struct WindowConfig {
  std::string_view label = main_window_label;
  int width = 1280;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  bool centred = true;
  bool resizable = true;
  // The window buttons float over the page, their top-left corner here (logical pixels).
  int buttons_x = 14;
  int buttons_y = 22;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  bool debug = false;  // development server and devtools
  std::string page_url;
  std::string origin;
  std::string update_endpoint;  // empty: updates unavailable
  std::string update_pubkey;
};

// Builds the context from the build settings. Pure; call once at start-up.
Context build_context();

// How the process was started.
struct StartOptions {
  // Started by a WebDriver (WebKitWebDriver passes the argument "--automation"): the window then
  // accepts an automation session and hands it its page. A normal start accepts none.
  bool automation = false;
};

// Reads the command line (argv[0] is the program). Other arguments are ignored.
StartOptions parse_start_args(int argc, const char* const* argv);
// The arguments after argv[0] that start the process again the same way (a restart keeps them).
std::vector<std::string> start_args(const StartOptions& options);

// Plug-in commands ("plugin:<name>|<command>") the window may invoke.
std::span<const std::string_view> granted_commands();
bool is_granted(std::string_view window_label, std::string_view command);
// The opener's scope: web, mail and telephone addresses only.
bool opener_allows(std::string_view url);

}  // namespace desktop::shell
