/*
 * Takes a page's plug-in call, checks the window's grant, splits the name and hands the call to
 * the matching handler, which reads the arguments and drives the PluginHost. Handlers share one
 * convention: true means the reply has been given or handed on to the host, false means it is
 * untouched and the router answers "not supported". The reply must be used once, so a handler that
 * has moved it away must return true. Answers are JSON text, errors plain text.
 */
#include "desktop/shell/plugin_router.hpp"

#include <string_view>
#include <utility>

#include "desktop/bridge/args.hpp"
#include "desktop/shell/window_state.hpp"

namespace desktop::shell {

namespace {

using util::json;

// Holds references only, to values that live in route_plugin or its caller. Work that continues
// after the handler returns must copy what it needs.
struct Call {
  const Context& context;
  const std::string& command;  // after the bar
  const json& args;
};

// Answers the call and says true, or says false (and leaves `reply` alone) when the plug-in does not
// offer the command here.
using Plugin = bool (*)(const Call& call, PluginHost& host, Reply& reply);

// A missing argument and one that is not a string both give an empty string, so callers cannot
// tell the two apart.
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool answer(Reply& reply, const json& value) {
  reply(true, util::dump(value));
  return true;
}

// Answers JSON null, for commands that have no result to report.
bool done(Reply& reply) { return answer(reply, nullptr); }

// Returns true although the call failed: an error is an answer too, and false would make the
// router reply a second time.
bool refuse(Reply& reply, const std::string& text) {
  reply(false, text);
  return true;
}

bool app_plugin(const Call& call, PluginHost&, Reply& reply) {
  const std::string& c = call.command;
  if (c == "version" || c == "shell_version") return answer(reply, call.context.version);
  if (c == "name") return answer(reply, call.context.product_name);
  if (c == "identifier") return answer(reply, call.context.identifier);
  if (c == "supports_multiple_windows") return answer(reply, false);
  return false;
}

bool event_plugin(const Call& call, PluginHost& host, Reply& reply) {
  // The name is read before the command is looked at, so every call to this plug-in needs a
  // non-empty `event`.
  const std::string event = text_arg(call.args, "event");
  if (event.empty())
    return refuse(reply, "invalid args `event` for command `" + call.command + "`: missing event name");
  if (call.command == "listen") return answer(reply, host.listen(event));
  if (call.command == "unlisten") {
    host.unlisten(event);
    return done(reply);
  }
  if (call.command == "emit" || call.command == "emit_to") {
    const auto payload = call.args.find("payload");
    // A missing payload is delivered as JSON null, so listeners still receive a valid value.
    host.emit_later(event, util::dump(payload != call.args.end() ? *payload : json(nullptr)));
    return done(reply);
  }
  return false;
}

bool dialog_plugin(const Call& call, PluginHost& host, Reply& reply) {
  if (call.command != "open") return false;
  const auto nested = call.args.find("options");
  // The options may be nested under "options" or stand directly in the arguments; anything but an
  // object under that key falls back to the latter.
  const json& opts = nested != call.args.end() && nested->is_object() ? *nested : call.args;
  // Read like any command's arguments, so a wrong type answers the boundary's own text.
  const Args a("plugin:dialog|open", util::dump(opts));
  // Two layers: the outer result fails on a wrong type, while the inner optional is empty when the
  // option was left out, which is where the defaults below come in.
  const auto directory = a.opt_bool("directory");
  if (!directory) return refuse(reply, directory.error());
  const auto multiple = a.opt_bool("multiple");
  if (!multiple) return refuse(reply, multiple.error());
  const auto title = a.opt_text("title");
  if (!title) return refuse(reply, title.error());
  const auto start = a.opt_text("defaultPath");
  if (!start) return refuse(reply, start.error());
  const OpenDialog options{directory->value_or(false), multiple->value_or(false), title->value_or(""),
                           start->value_or("")};
  // The reply moves into the callback and is given when the dialog closes. Only the `multiple`
  // flag is captured, because `options` is a local that ends with this function; a host that needs
  // it later has to copy it.
  host.open_dialog(options, [many = options.multiple, reply = std::move(reply)](auto chosen) {
    json picked = nullptr;
    // With `multiple` the page gets an array, even for one path; otherwise it gets the first path
    // as a string. A cancelled dialog gives null in both modes.
    if (chosen && many)
      picked = *chosen;
    else if (chosen && !chosen->empty())
      picked = chosen->front();
    reply(true, util::dump(picked));
  });
  return true;
}

bool updater_plugin(const Call& call, PluginHost& host, Reply& reply) {
  if (call.command != "check" && call.command != "download_and_install") return false;
  // The host owns the reply from here on and answers once the updater has finished, so nothing
  // after this line may use it.
  host.run_updater(call.command, std::move(reply));
  return true;
}

bool process_plugin(const Call& call, PluginHost& host, Reply& reply) {
  if (call.command == "restart") {
    // The answer goes out before the restart is scheduled, since the page's call has to be settled
    // while the main loop still runs.
    done(reply);
    host.restart_later();
    return true;
  }
  const auto code = Args("plugin:process|exit", util::dump(call.args)).opt_i32("code");
  // A code of the wrong type refuses the call and the process keeps running; a missing one means
  // exit code 0.
  if (!code) return refuse(reply, code.error());
  done(reply);
  host.exit_later(code->value_or(0));
  return true;
}

bool window_plugin(const Call& call, PluginHost& host, Reply& reply) {
  const std::string& c = call.command;
  if (c == "start_dragging") {
    host.start_dragging();
    return done(reply);
  }
  if (c == "internal_toggle_maximize") {
    host.toggle_maximize();
    return done(reply);
  }
  using Flag = bool (PluginHost::*)();
  // Maps each yes-or-no query to the host method that answers it. A further query of this kind
  // needs just a new row, provided its method takes no arguments and returns bool.
  static const std::pair<std::string_view, Flag> flags[] = {{"is_maximized", &PluginHost::maximized},
                                                            {"is_fullscreen", &PluginHost::fullscreen},
                                                            {"is_focused", &PluginHost::focused},
                                                            {"is_visible", &PluginHost::visible}};
  for (const auto& [name, flag] : flags)
    if (c == name) return answer(reply, (host.*flag)());
  if (c == "title") return answer(reply, host.title());
  // The page works in physical pixels; the toolkit in logical ones.
  if (c == "scale_factor") return answer(reply, host.scale_factor());
  if (c == "inner_size") {
    // Size times scale gives physical pixels: 800 by 600 at scale 2 is answered as 1600 by 1200.
    // Positions below are converted in the same way.
    const int scale = host.scale_factor();
    const LogicalSize size = host.inner_size();
    return answer(reply, json{{"width", size.width * scale}, {"height", size.height * scale}});
  }
  if (c == "outer_position" || c == "inner_position") {
    const int scale = host.scale_factor();
    const LogicalPosition at = host.position();
    return answer(reply, json{{"x", at.x * scale}, {"y", at.y * scale}});
  }
  return false;
}

bool opener_plugin(const Call& call, PluginHost& host, Reply& reply) {
  if (call.command != "open_url") return false;
  const std::string url = text_arg(call.args, "url");
  // The URL comes from the page, so the allow list is consulted before the host sees it. A missing
  // `url` arrives here as an empty string.
  if (!opener_allows(url)) return refuse(reply, "the opener does not open this URL: " + url);
  // The host returns a value only on failure, so a filled optional is the error text.
  if (auto error = host.open_url(url)) return refuse(reply, *error);
  return done(reply);
}

bool window_state_plugin(const Call& call, PluginHost& host, Reply& reply) {
  if (call.command == "filename") return answer(reply, std::string(window_state_file_name));
  if (call.command == "save_window_state") {
    host.save_window_state();
    return done(reply);
  }
  if (call.command == "restore_state") {
    host.restore_window_state();
    return done(reply);
  }
  return false;
}

bool webview_plugin(const Call& call, PluginHost& host, Reply& reply) {
  if (call.command != "internal_toggle_devtools") return false;
  // The grant alone is not enough here: the context must also be a debug one.
  if (!call.context.debug) return refuse(reply, "developer tools are only available in debug builds");
  host.show_devtools();
  return done(reply);
}

// The keys must equal the part of the command between "plugin:" and the bar. A handler missing
// from this table leaves its commands answered as unsupported, even when they are granted.
constexpr std::pair<std::string_view, Plugin> plugins[] = {
    {"app", app_plugin},         {"event", event_plugin},
    {"dialog", dialog_plugin},   {"updater", updater_plugin},
    {"process", process_plugin}, {"window", window_plugin},
    {"opener", opener_plugin},   {"window-state", window_state_plugin},
    {"webview", webview_plugin}};

}  // namespace

void route_plugin(const Context& context, const std::string& command, const json& args, PluginHost& host, Reply reply) {
  // The page's drag handler asks for the maximize toggle by its plain name.
  const std::string name =
      command == "plugin:window|toggle_maximize" ? "plugin:window|internal_toggle_maximize" : command;
  // Checked after the renaming, so the grant has to name the internal command, and the refusal
  // text shows that name too.
  if (!is_granted(context.window.label, name))
    return reply(false, name + " not allowed on window \"" + std::string(context.window.label) + "\"");
  // Every granted name is "plugin:<plug-in>|<command>".
  const std::size_t bar = name.find('|');
  // "plugin:" is 7 characters long. In "plugin:window|title" the bar is at 13, so the plug-in is
  // the 6 characters "window" and the command is "title".
  const std::string plugin = name.substr(7, bar - 7);
  const std::string rest = name.substr(bar + 1);
  const Call call{context, rest, args};
  for (const auto& [key, handle] : plugins)
    if (plugin == key && handle(call, host, reply)) return;
  // Reached when no key matches or the handler returned false; in both cases the reply has not
  // been used yet.
  reply(false, name + " is not supported on this platform");
}

}  // namespace desktop::shell
