/*
 * Turns the build settings into the context the shell runs with, and answers the permission
 * questions asked about the page. One fixed table decides which plug-in commands may be called,
 * and a short list of schemes decides which addresses the opener accepts. The command line is read
 * into start options and written back from them for a restart, so both directions must agree on
 * the argument. No state is kept between calls.
 */
#include "desktop/shell/app_config.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "varnholme/build_config.hpp"

namespace desktop::shell {

namespace {

// Compared as whole strings: there are no wildcards, and a command missing here is refused even
// when its plug-in has other entries. The order does not matter to the search.
constexpr std::string_view granted[] = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|shell_version",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window-state|filename",
    "plugin:window-state|restore_state",
    "plugin:window-state|save_window_state",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// Shared by parse_start_args() and start_args(), so a restart hands on exactly what the parser
// accepts.
constexpr std::string_view automation_arg = "--automation";

// The cast matters where char is signed: the first byte of a UTF-8 letter, such as 0xC3, would be
// negative there and pass for a control character; as 195 it does not.
bool has_control_or_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

}  // namespace

Context build_context() {
  Context c;
  c.product_name = varnholme::build::product_name;
  c.version = varnholme::build::version;
  c.identifier = varnholme::build::identifier;
#ifdef NDEBUG
  c.debug = false;
#else
  c.debug = true;
#endif
  // Both addresses hang on the debug flag, so it is set first. They must come from the same pair:
  // the shell compares the page's address with the origin before it answers a bridge message.
  c.page_url = std::string(c.debug ? dev_page_url : app_page_url);
  c.origin = std::string(c.debug ? dev_origin : app_origin);
  c.update_endpoint = varnholme::build::update_manifest_url;
  c.update_pubkey = varnholme::build::update_pubkey;
  return c;
}

std::span<const std::string_view> granted_commands() { return granted; }

bool is_granted(std::string_view window_label, std::string_view command) {
  // The label is tested before the table, so another window gets nothing whatever the command is.
  if (window_label != main_window_label) return false;
  return std::find(std::begin(granted), std::end(granted), command) != std::end(granted);
}

bool opener_allows(std::string_view url) {
  if (url.empty() || has_control_or_space(url)) return false;
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
    if (util::ascii_istarts_with(url, scheme) && url.size() > scheme.size()) return true;
  return false;
}

StartOptions parse_start_args(int argc, const char* const* argv) {
  StartOptions options;
  // A null entry is skipped. The match covers the whole argument, so "--automation=1" leaves the
  // option off.
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == automation_arg) options.automation = true;
  return options;
}

// The reverse of parse_start_args(). The program's path is not part of the result; run() puts it
// in front.
std::vector<std::string> start_args(const StartOptions& options) {
  if (options.automation) return {std::string(automation_arg)};
  return {};
}

}  // namespace desktop::shell
