#pragma once
// Our window shell over GTK 3 and WebKitGTK: one window "main" showing the embedded front end, the
// page bridge (commands, events, plug-in calls) and the platform services behind it. This header
// carries no GTK types so start-up code can use it without the toolkit's headers.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/app_config.hpp"

namespace desktop::shell {

// Answers one invocation once: ok with the JSON answer text, or not ok with the plain error text.
// May be called from any thread.
using Reply = std::function<void(bool ok, std::string text)>;
// Receives every application command of the page (not the "plugin:" ones), on the main thread.
using Dispatcher = std::function<void(const std::string& command, const std::string& args_json, Reply reply)>;
// Runs once on the main thread after the window exists and before any command is delivered.
using SetupHook = std::function<std::expected<void, std::string>()>;

// Runs once on the main thread when the window has closed (also after SIGTERM or SIGINT), before
// the process restarts or run() returns.
using ShutdownHook = std::function<void()>;

// A descriptor the main loop watches from the end of the setup hook until the window has closed:
// `ready` runs on the main thread whenever the descriptor can be read.
struct Watch {
  int fd = -1;
  std::function<void()> ready;
};

struct Hooks {
  SetupHook setup;
  Dispatcher dispatch;
  ShutdownHook shutdown;
  std::vector<Watch> watches;
};

// Runs the application until its window closes or SIGTERM or SIGINT arrives (the window state is
// saved either way); answers the process exit status. Never returns when a restart after an update
// was requested (the restart keeps `options`). A setup error ends the process.
std::expected<int, std::string> run(const Context& context, Hooks hooks, StartOptions options = {});

// Delivers an event to the page's listeners; callable from any thread. False when no window runs.
bool emit(const std::string& name, const std::string& payload_json);

// Runs `task` on the main thread (at once when called there). Thread: any. Always true: GLib's main
// context cannot refuse a task (it aborts the process when memory runs out).
bool run_on_main(std::function<void()> task);
// Queues `task` for a later turn of the main loop, even when called on the main thread. Thread: any.
// Always true, as run_on_main.
bool queue_on_main(std::function<void()> task);

// Brings the window "main" to the front as a click on the app's launcher would: shown again when
// minimised or hidden, raised and given the focus. Main thread only.
void present_main_window();

// Fits the window "main" to its monitor once (see window_fit); main thread only.
void fit_main_window();

// The primary monitor (the first one when none is marked primary): physical size and scale factor.
// None without a display or a monitor. Main thread only.
struct MonitorGeometry {
  double physical_width = 0;
  double physical_height = 0;
  double scale = 0;
};
std::optional<MonitorGeometry> primary_monitor();

// Every window of the application: visible, and minimised. Callable from any thread: another thread
// asks the main thread and waits at most two seconds; empty when the main loop does not answer.
struct WindowShown {
  bool visible = false;
  bool minimized = false;
};
std::vector<WindowShown> windows_shown();

// $XDG_DATA_HOME/<identifier>, $XDG_CONFIG_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>.
std::filesystem::path app_data_dir(const Context& context);
std::filesystem::path app_config_dir(const Context& context);
std::filesystem::path app_cache_dir(const Context& context);

}  // namespace desktop::shell
