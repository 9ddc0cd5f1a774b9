#pragma once
// The page's plug-in calls ("plugin:<name>|<command>"): the grant check, reading the options, and
// which operation of the window runs. The operations themselves are the toolkit's (PluginHost); this
// unit has no GTK, so every answer and error text of the plug-ins is pinned without a display.
// Thread: main thread only, as the host's operations.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/app_config.hpp"
#include "desktop/shell/shell.hpp"
#include "util/json.hpp"

namespace desktop::shell {

// The options of the file chooser, as "plugin:dialog|open" reads them.
struct OpenDialog {
  bool directory = false;
  bool multiple = false;
  std::string title;       // empty: the toolkit's own title
  std::string start_path;  // empty: the toolkit's own folder
};

// The chosen paths; none when the dialog was cancelled.
using DialogDone = std::function<void(std::optional<std::vector<std::string>> chosen)>;

struct LogicalSize {
  int width = 0;
  int height = 0;
};
struct LogicalPosition {
  int x = 0;
  int y = 0;
};

// What the window does for the plug-ins.
class PluginHost {
 public:
  virtual ~PluginHost() = default;

  // Events: a listener's number is unique for the life of the window.
  virtual long long listen(const std::string& event) = 0;
  virtual void unlisten(const std::string& event) = 0;
  // Delivers to the page's listeners on a later turn of the main loop, after the caller's answer.
  virtual void emit_later(const std::string& event, const std::string& payload_json) = 0;

  // Calls `done` once, when the user closes the dialog.
  virtual void open_dialog(const OpenDialog& options, DialogDone done) = 0;

  // "check" or "download_and_install", answered through `reply` from another thread.
  virtual void run_updater(const std::string& command, Reply reply) = 0;

  // End the main loop on a later turn, after the answer has gone out; the process then starts again,
  // or exits with `code`.
  virtual void restart_later() = 0;
  virtual void exit_later(int code) = 0;

  // The desktop's default handler for a URL the opener allows; the error text when none opens it.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;

  virtual void start_dragging() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool maximized() = 0;
  virtual bool fullscreen() = 0;
  virtual bool focused() = 0;
  virtual bool visible() = 0;
  virtual std::string title() = 0;
  virtual int scale_factor() = 0;
  virtual LogicalSize inner_size() = 0;
  virtual LogicalPosition position() = 0;

  virtual void save_window_state() = 0;
  virtual void restore_window_state() = 0;

  virtual void show_devtools() = 0;
};

// Answers one plug-in call of the page through `reply`, once: refused unless `context`'s window is
// granted the command, "... is not supported on this platform" for a granted command the shell does
// not offer. `command` begins with "plugin:".
void route_plugin(const Context& context, const std::string& command, const util::json& args, PluginHost& host,
                  Reply reply);

}  // namespace desktop::shell
