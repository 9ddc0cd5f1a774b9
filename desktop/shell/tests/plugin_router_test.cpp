#include "desktop/shell/plugin_router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/window_state.hpp"

using namespace desktop::shell;

namespace {

// Writes every operation the router asks for, and every answer, into one log, so a case states the
// order too ("restart_later" only after "-> null").
class RecordingHost final : public PluginHost {
 public:
  std::vector<std::string> log;
  // What open_url() answers; left unset it means the URL was opened.
  std::optional<std::string> open_url_error;
  // Kept from the last open_dialog() call and empty until then, so a test must check it before
  // calling it.
  DialogDone dialog_done;
  Reply updater_reply;

  // The answer refers to this host and writes into its log, so the host must outlive every copy
  // the router or a test keeps. "-> " marks success and "-x " an error.
  Reply reply() {
    return [this](bool ok, std::string text) { log.push_back((ok ? "-> " : "-x ") + text); };
  }

  // Puts "; " between entries only, so a single entry stands alone and an empty log gives an empty
  // string.
  std::string joined() const {
    std::string out;
    for (const std::string& line : log) out += (out.empty() ? "" : "; ") + line;
    return out;
  }

  // Each host counts from 1, and the number returned here is what the page gets as its answer.
  long long listen(const std::string& event) override {
    log.push_back("listen " + event);
    return ++listeners;
  }
  void unlisten(const std::string& event) override { log.push_back("unlisten " + event); }
  void emit_later(const std::string& event, const std::string& payload) override {
    log.push_back("emit_later " + event + " " + payload);
  }
  // Logs the options as the router understood them, with an absent title or path showing as empty
  // text. `done` is not called here, which leaves the page's call unanswered until the test makes
  // the choice.
  void open_dialog(const OpenDialog& o, DialogDone done) override {
    log.push_back(std::string("open_dialog") + (o.directory ? " directory" : " file") +
                  (o.multiple ? " multiple" : " single") + " title=" + o.title + " start=" + o.start_path);
    dialog_done = std::move(done);
  }
  // Holds the answer back in the same way; an answer in the log before the test uses updater_reply
  // would come from the router itself.
  void run_updater(const std::string& command, Reply reply) override {
    log.push_back("run_updater " + command);
    updater_reply = std::move(reply);
  }
  void restart_later() override { log.push_back("restart_later"); }
  void exit_later(int code) override { log.push_back("exit_later " + std::to_string(code)); }
  // The attempt is logged before the result is given, so a failing case shows both the call and
  // its error.
  std::optional<std::string> open_url(const std::string& url) override {
    log.push_back("open_url " + url);
    return open_url_error;
  }
  void start_dragging() override { log.push_back("start_dragging"); }
  void toggle_maximize() override { log.push_back("toggle_maximize"); }
  // The queries from here to position() log nothing, so their cases show the answer alone.
  bool maximized() override { return true; }
  bool fullscreen() override { return false; }
  bool focused() override { return true; }
  bool visible() override { return false; }
  // The quotation marks make the answer show that the title is escaped as JSON.
  std::string title() override { return "Varnholme \"1\""; }
  int scale_factor() override { return 2; }
  // With the scale factor of 2 this must be answered as 1280 x 800, and the position (10, -20)
  // below as (20, -40). The negative value shows that the sign is kept.
  LogicalSize inner_size() override { return {640, 400}; }
  LogicalPosition position() override { return {10, -20}; }
  void save_window_state() override { log.push_back("save_window_state"); }
  void restore_window_state() override { log.push_back("restore_window_state"); }
  void show_devtools() override { log.push_back("show_devtools"); }

 private:
  // Raised before it is returned, so 0 is never given out as a listener number.
  long long listeners = 0;
};

// `args` is JSON text and `log` the complete expected log, not a part of it. The pointers own
// nothing, so the texts must live until check() returns.
struct Case {
  const char* command;
  const char* args;
  const char* log;
};

void check(const Context& context, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // A new host for each case keeps log lines and listener numbers from carrying over to the
    // next.
    RecordingHost host;
    route_plugin(context, c.command, util::json::parse(c.args), host, host.reply());
    EXPECT_EQ(host.joined(), c.log);
  }
}

// build_context() may answer with debug on or off depending on the build. Forcing it off gives the
// cases the same expectations in both.
Context release_context() {
  Context context = build_context();
  context.debug = false;
  return context;
}

}  // namespace

TEST(PluginRouter, RefusesWhatTheWindowIsNotGranted) {
  // Each log holds the refusal alone, which shows that the host was asked for nothing. Unknown
  // names, wrong letter case and a bare "plugin:" all get the same message.
  check(release_context(),
        {
            {"plugin:dialog|ask", "{}", "-x plugin:dialog|ask not allowed on window \"main\""},
            {"plugin:opener|open_path", "{}", "-x plugin:opener|open_path not allowed on window \"main\""},
            {"plugin:shell|execute", "{}", "-x plugin:shell|execute not allowed on window \"main\""},
            {"plugin:app|Version", "{}", "-x plugin:app|Version not allowed on window \"main\""},
            {"plugin:", "{}", "-x plugin: not allowed on window \"main\""},
            {"plugin:window-state|nothing", "{}", "-x plugin:window-state|nothing not allowed on window \"main\""},
        });
  Context other = release_context();
  // The label in the context decides the grant and is the name in the message, so a command that
  // "main" may call is refused here.
  other.window.label = "other";
  check(other, {{"plugin:app|version", "{}", "-x plugin:app|version not allowed on window \"other\""}});
}

TEST(PluginRouter, GrantedCommandsTheShellDoesNotOfferAreNotSupported) {
  // These commands pass the grant check and stop one step later, with a different message.
  // Supplying a proper argument, as for reveal_item_in_dir, makes no difference.
  check(release_context(),
        {
            {"plugin:app|bundle_type", "{}", "-x plugin:app|bundle_type is not supported on this platform"},
            {"plugin:menu|new", "{}", "-x plugin:menu|new is not supported on this platform"},
            {"plugin:dialog|save", "{}", "-x plugin:dialog|save is not supported on this platform"},
            {"plugin:updater|install", "{}", "-x plugin:updater|install is not supported on this platform"},
            {"plugin:window|theme", "{}", "-x plugin:window|theme is not supported on this platform"},
            {"plugin:opener|reveal_item_in_dir", "{\"path\":\"/tmp\"}",
             "-x plugin:opener|reveal_item_in_dir is not supported on this platform"},
            {"plugin:webview|webview_size", "{}", "-x plugin:webview|webview_size is not supported on this platform"},
        });
}

TEST(PluginRouter, AppAndWindowQueriesAnswerFromTheContextAndTheWindow) {
  // Needs a name of its own: the table below keeps only a pointer into this string, and a
  // temporary would be gone before check() reads it.
  const std::string state_file = "-> \"" + std::string(window_state_file_name) + "\"";
  // Answers are compared as text, so the order of the keys counts, "height" before "width". Inner
  // and outer position agree because the host has a single position to offer.
  check(release_context(), {
                               {"plugin:app|version", "{}", "-> \"0.1.9\""},
                               {"plugin:app|shell_version", "{}", "-> \"0.1.9\""},
                               {"plugin:app|name", "{}", "-> \"Varnholme\""},
                               {"plugin:app|identifier", "{}", "-> \"com.corbelian.varnholme\""},
                               {"plugin:app|supports_multiple_windows", "{}", "-> false"},
                               {"plugin:window|is_maximized", "{}", "-> true"},
                               {"plugin:window|is_fullscreen", "{}", "-> false"},
                               {"plugin:window|is_focused", "{}", "-> true"},
                               {"plugin:window|is_visible", "{}", "-> false"},
                               {"plugin:window|title", "{}", "-> \"Varnholme \\\"1\\\"\""},
                               {"plugin:window|scale_factor", "{}", "-> 2"},
                               // Physical pixels: the logical ones times the scale.
                               {"plugin:window|inner_size", "{}", "-> {\"height\":800,\"width\":1280}"},
                               {"plugin:window|inner_position", "{}", "-> {\"x\":20,\"y\":-40}"},
                               {"plugin:window|outer_position", "{}", "-> {\"x\":20,\"y\":-40}"},
                               {"plugin:window-state|filename", "{}", state_file.c_str()},
                           });
}

TEST(PluginRouter, WindowActionsRunBeforeTheAnswer) {
  // An answer sent too early would give "-> null; start_dragging" and fail. Both names for
  // toggling the maximised state must reach the same host operation.
  check(release_context(), {
                               {"plugin:window|start_dragging", "{}", "start_dragging; -> null"},
                               {"plugin:window|internal_toggle_maximize", "{}", "toggle_maximize; -> null"},
                               // The page's drag handler uses the plain name.
                               {"plugin:window|toggle_maximize", "{}", "toggle_maximize; -> null"},
                               {"plugin:window-state|save_window_state", "{}", "save_window_state; -> null"},
                               {"plugin:window-state|restore_state", "{}", "restore_window_state; -> null"},
                           });
}

TEST(PluginRouter, EventsNeedAnEventName) {
  // A missing name, a number, an empty string and arguments that are an array all end in the same
  // error, before the host is called. The error uses the short command name, `listen` and not
  // `plugin:event|listen`. An event sent without a payload is passed on with null.
  check(release_context(),
        {
            {"plugin:event|listen", "{\"event\":\"scan-progress\",\"handler\":3}", "listen scan-progress; -> 1"},
            {"plugin:event|unlisten", "{\"event\":\"scan-progress\",\"eventId\":1}", "unlisten scan-progress; -> null"},
            {"plugin:event|emit", "{\"event\":\"ping\",\"payload\":{\"n\":1,\"text\":\"ğüş\"}}",
             "emit_later ping {\"n\":1,\"text\":\"ğüş\"}; -> null"},
            {"plugin:event|emit_to", "{\"event\":\"ping\"}", "emit_later ping null; -> null"},
            {"plugin:event|listen", "{}", "-x invalid args `event` for command `listen`: missing event name"},
            {"plugin:event|unlisten", "{\"event\":7}",
             "-x invalid args `event` for command `unlisten`: missing event name"},
            {"plugin:event|emit", "{\"event\":\"\"}", "-x invalid args `event` for command `emit`: missing event name"},
            {"plugin:event|listen", "[\"scan-progress\"]",
             "-x invalid args `event` for command `listen`: missing event name"},
        });
}

TEST(PluginRouter, ListenerNumbersComeFromTheWindow) {
  // One host serves both calls, unlike in check(), so the numbering is seen to go on from 1 to 2.
  RecordingHost host;
  const Context context = release_context();
  for (int i = 0; i < 2; ++i)
    route_plugin(context, "plugin:event|listen", util::json{{"event", "e"}}, host, host.reply());
  EXPECT_EQ(host.joined(), "listen e; -> 1; listen e; -> 2");
}

TEST(PluginRouter, DialogOpenReadsItsOptionsAsCommandArguments) {
  // Options are read from the "options" object when there is one, otherwise from the arguments
  // themselves, and absent ones count as false or empty. Types are not converted: "yes" and 1 are
  // both refused as booleans. A bad option is answered with an error that names it, and no dialog
  // is opened.
  check(
      release_context(),
      {
          {"plugin:dialog|open",
           "{\"options\":{\"directory\":true,\"title\":\"Klasör seç\",\"defaultPath\":\"/home\"}}",
           "open_dialog directory single title=Klasör seç start=/home"},
          {"plugin:dialog|open", "{\"multiple\":true}", "open_dialog file multiple title= start="},
          {"plugin:dialog|open", "{}", "open_dialog file single title= start="},
          // Options that are not an object: the arguments themselves are read.
          {"plugin:dialog|open", "{\"options\":null,\"directory\":true}", "open_dialog directory single title= start="},
          {"plugin:dialog|open", "{\"options\":{\"directory\":\"yes\"}}",
           "-x invalid args `directory` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a "
           "boolean"},
          {"plugin:dialog|open", "{\"options\":{\"multiple\":1}}",
           "-x invalid args `multiple` for command `plugin:dialog|open`: invalid type: integer `1`, expected a "
           "boolean"},
          {"plugin:dialog|open", "{\"options\":{\"title\":5}}",
           "-x invalid args `title` for command `plugin:dialog|open`: invalid type: integer `5`, expected a string"},
          {"plugin:dialog|open", "{\"options\":{\"defaultPath\":[\"/\"]}}",
           "-x invalid args `defaultPath` for command `plugin:dialog|open`: invalid type: sequence, expected a "
           "string"},
      });
}

TEST(PluginRouter, DialogAnswersWhatWasChosen) {
  struct Choice {
    const char* name;
    const char* args;
    // No value means the dialog was cancelled; an empty list means it was accepted with nothing
    // chosen.
    std::optional<std::vector<std::string>> chosen;
    const char* answer;
  };
  // `multiple` decides the shape of the answer: one path as a string, or a list even when it is
  // empty. Accepting without a file therefore gives null for a single choice but [] for several,
  // while cancelling gives null for both.
  const Choice choices[] = {
      {"cancelled", "{}", std::nullopt, "-> null"},
      {"one file", "{}", std::vector<std::string>{"/home/a b"}, "-> \"/home/a b\""},
      {"accepted without a file", "{}", std::vector<std::string>{}, "-> null"},
      {"cancelled, several allowed", "{\"multiple\":true}", std::nullopt, "-> null"},
      {"several files", "{\"multiple\":true}", std::vector<std::string>{"/a", "/b"}, "-> [\"/a\",\"/b\"]"},
      {"several allowed, none chosen", "{\"multiple\":true}", std::vector<std::string>{}, "-> []"},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    route_plugin(release_context(), "plugin:dialog|open", util::json::parse(c.args), host, host.reply());
    // Calling an empty std::function throws, so the test ends here if the router never opened the
    // dialog.
    ASSERT_TRUE(host.dialog_done);
    // Drops the "open_dialog" entry, leaving only what the choice below adds.
    host.log.clear();
    host.dialog_done(c.chosen);
    EXPECT_EQ(host.joined(), c.answer);
  }
}

TEST(PluginRouter, UpdaterCallsAreAnsweredByTheUpdater) {
  for (const char* command : {"check", "download_and_install"}) {
    SCOPED_TRACE(command);
    RecordingHost host;
    // The host is given the command without its "plugin:updater|" prefix, as the next check shows.
    route_plugin(release_context(), std::string("plugin:updater|") + command, util::json::object(), host, host.reply());
    // Equality with this single entry also proves that the router has not answered yet.
    EXPECT_EQ(host.joined(), std::string("run_updater ") + command);
    ASSERT_TRUE(host.updater_reply);
    // Plays the updater's part with a failure, whose text must reach the page unchanged.
    host.updater_reply(false, "No update available");
    EXPECT_EQ(host.log.back(), "-x No update available");
  }
}

TEST(PluginRouter, ProcessEndsOnlyAfterItsAnswer) {
  // The answer must come first, since the page could not receive it from a process that has
  // already ended. Without a code the exit status is 0. A string is refused for its type, and
  // 4294967296 for its value: it is 2^32, which would become 0 if cut to 32 bits. In both cases no
  // exit is asked for.
  check(release_context(),
        {
            {"plugin:process|restart", "{}", "-> null; restart_later"},
            {"plugin:process|exit", "{}", "-> null; exit_later 0"},
            {"plugin:process|exit", "{\"code\":3}", "-> null; exit_later 3"},
            {"plugin:process|exit", "{\"code\":-1}", "-> null; exit_later -1"},
            {"plugin:process|exit", "{\"code\":\"3\"}",
             "-x invalid args `code` for command `plugin:process|exit`: invalid type: string \"3\", expected i32"},
            {"plugin:process|exit", "{\"code\":4294967296}",
             "-x invalid args `code` for command `plugin:process|exit`: invalid value: integer `4294967296`, expected "
             "i32"},
        });
}

TEST(PluginRouter, OpenerOpensOnlyItsScope) {
  // A URL outside the scope is answered with an error and never reaches the host. A missing "url"
  // is treated as an empty one, which is why that message ends after the colon.
  check(
      release_context(),
      {
          {"plugin:opener|open_url", "{\"url\":\"https://example.org/a\"}", "open_url https://example.org/a; -> null"},
          {"plugin:opener|open_url", "{\"url\":\"mailto:a@b.c\"}", "open_url mailto:a@b.c; -> null"},
          {"plugin:opener|open_url", "{\"url\":\"file:///etc/passwd\"}",
           "-x the opener does not open this URL: file:///etc/passwd"},
          {"plugin:opener|open_url", "{}", "-x the opener does not open this URL: "},
      });
  // Built by hand because check() has no way to preset an error on its hosts.
  RecordingHost host;
  host.open_url_error = "no application for this URL";
  // The tel: URL is within the scope, so this error can only be the host's own, passed on as it
  // is.
  route_plugin(release_context(), "plugin:opener|open_url", util::json{{"url", "tel:+90555"}}, host, host.reply());
  EXPECT_EQ(host.joined(), "open_url tel:+90555; -x no application for this URL");
}

TEST(PluginRouter, DeveloperToolsOnlyInDebugBuilds) {
  // The command itself is granted, so the error speaks of debug builds and not of a missing
  // permission.
  check(release_context(),
        {{"plugin:webview|internal_toggle_devtools", "{}", "-x developer tools are only available in debug builds"}});
  Context debug = release_context();
  // Only this flag differs from the case above, and it alone lets the call through to the host.
  debug.debug = true;
  check(debug, {{"plugin:webview|internal_toggle_devtools", "{}", "show_devtools; -> null"}});
}
