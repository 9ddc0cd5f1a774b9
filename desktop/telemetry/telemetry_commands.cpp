// The five telemetry commands of the page. Only usage_settings_set can fail.
#include <functional>

#include "desktop/bridge/dispatch.hpp"
#include "desktop/commands/command_support.hpp"
#include "desktop/telemetry/telemetry.hpp"

namespace desktop::telemetry {

// Each handler turns the page's named arguments into typed values, calls the function named like
// its command and answers null or JSON text. The handlers capture nothing: what they need comes in
// through `app` and the arguments.
void add_telemetry_commands(CommandTable& table) {
  auto sync = [&](const char* name, std::function<Outcome<std::string>(App&, const Args&)> run) {
    table[name] = Command{std::move(run), false, {}, false};
  };

  sync("telemetry_screen", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(path, a.text("path"));
    VARNHOLME_TAKE(t, a.state<Telemetry>(app, "telemetry"));
    telemetry_screen(*t, path);
    return answer_null();
  });
  sync("telemetry_activity", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(t, a.state<Telemetry>(app, "telemetry"));
    telemetry_activity(*t);
    return answer_null();
  });
  // This handler looks up no Telemetry itself; telemetry_update gets the whole app. The answer is
  // null whether or not `outcome` and `to` lead to an event.
  sync("telemetry_update", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(outcome, a.text("outcome"));
    VARNHOLME_TAKE(to, a.text("to"));
    VARNHOLME_TAKE(mandatory, a.boolean("mandatory"));
    telemetry_update(app, outcome, to, mandatory);
    return answer_null();
  });
  sync("usage_settings_get", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(t, a.state<Telemetry>(app, "telemetry"));
    return answer_json(to_json(usage_settings_get(*t)));
  });
  sync("usage_settings_set", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(enabled, a.boolean("enabled"));
    VARNHOLME_TAKE(t, a.state<Telemetry>(app, "telemetry"));
    // The answer is built from the settings the save returned, not from the argument. When the
    // write fails, its error text goes to the page and the old consent stays in use.
    auto saved = usage_settings_set(*t, enabled);
    if (!saved) return std::unexpected(saved.error());
    return answer_json(to_json(*saved));
  });
}

}  // namespace desktop::telemetry
