/*
 * Runs the desktop window: a GTK toplevel around one WebKit view, the page's message bridge and
 * the main loop. run() fills a Shell on its stack, publishes it through g_shell, creates the
 * window and stays in gtk_main() until the app quits. Messages from the page are checked for
 * origin and token, then go to the plug-in router or to the dispatch hook. Answers and events
 * return on the main thread. g_shell has no lock, so work from other threads must come through
 * run_on_main() or queue_on_main().
 */
#include "desktop/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "desktop/app/window_fit.hpp"
#include "desktop/bridge/args.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/bridge_script.hpp"
#include "desktop/shell/nav_policy.hpp"
#include "desktop/shell/plugin_router.hpp"
#include "desktop/shell/renderer.hpp"
#include "desktop/shell/updater.hpp"
#include "desktop/shell/window_icon.hpp"
#include "desktop/shell/window_state.hpp"
#include "util/json.hpp"

namespace desktop::shell {

namespace {

using util::json;

// Lives on run()'s stack and belongs to the main thread. The destroy handler sets window and view
// to null, so code that may run late has to test them.
struct Shell {
  Context ctx;
  Hooks hooks;
  StartOptions options;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window_buttons = nullptr;
  // Written into the bridge script and expected back in each bridge message.
  std::string token;
  // No GPU: every repaint of the page costs processor time.
  bool software_drawing = false;
  std::unordered_map<std::string, int> listened;  // event name -> number of page listeners
  // Counts up across all event names, so two listeners do not share an id.
  long long next_listener_id = 1;

  std::filesystem::path state_file;
  WindowState geometry;  // last size and position while not maximized
  bool have_geometry = false;

  // Without a window manager, maximizing fills the work area by hand; the size before it.
  bool filled = false;
  GdkRectangle before_fill{};

  // The last pointer press in root coordinates. A press_time of 0 means that the button has been
  // released, or that none was pressed yet.
  guint press_button = 0;
  double press_x = 0, press_y = 0;
  guint32 press_time = 0;
  // The page asked to move the window from the current press; the move starts once the pointer
  // moves, so that a click, and the second click of a double click, still reach the page.
  bool move_armed = false;

  // The offer of the last check, which an install uses without asking the server again.
  std::optional<Update> pending_update;
  std::filesystem::path executable;
  // Read after the main loop has ended; run() then replaces the process with a new one.
  bool restart = false;
  int exit_code = 0;
};

// Set just before the window is created, because the signal handlers reach their state through it.
Shell* g_shell = nullptr;
// True from the window's creation until gtk_main() returns. Atomic, so emit() and windows_shown()
// can test it without touching g_shell from another thread.
std::atomic<bool> g_running{false};

// Tasks run from GLib callbacks, and an exception must not pass through their C frames; it is
// logged and dropped here.
void invoke_task(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnholme: main-thread task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "varnholme: main-thread task failed\n");
  }
}

// ---- page bridge -------------------------------------------------------------------------------

void deliver_event(const std::string& name, const std::string& payload_json) {
  if (!g_shell || !g_shell->view) return;
  auto it = g_shell->listened.find(name);
  // An event without listeners ends here and costs the page no script run.
  if (it == g_shell->listened.end() || it->second <= 0) return;
  // The payload is dumped a second time, as a string: {"a":1} travels as "{\"a\":1}" and the page
  // parses it back, so its text is not read as code. The && turns the call into nothing on a page
  // that has no bridge.
  const std::string js = "window.__VARNHOLME__&&window.__VARNHOLME__.__event(" + util::dump(json(name)) + "," +
                         util::dump(json(payload_json)) + ")";
  webkit_web_view_evaluate_javascript(g_shell->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// One message waiting for its answer. It owns a reference to the reply and one to the JavaScript
// context.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;
  std::atomic<bool> answered{false};
};

// The reply holds WebKit objects, so whichever thread drops the last reference, they are released
// on the main thread.
Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  // Both references are taken now because the answer may come long after the signal handler has
  // returned.
  auto* raw = new PendingReply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  std::shared_ptr<PendingReply> p(raw, [](PendingReply* r) {
    run_on_main([r] {
      webkit_script_message_reply_unref(r->reply);
      g_object_unref(r->jsc);
      delete r;
    });
  });
  return [p](bool ok, std::string text) {
    // Copies of the Reply share this object: the first answer wins and later ones do nothing, from
    // whichever thread they come.
    if (p->answered.exchange(true)) return;
    run_on_main([p, ok, text = std::move(text)] {
      // The first character is what the bridge script decides by: success with {} becomes "1{}",
      // an error becomes "0" and its text.
      std::string envelope = (ok ? "1" : "0") + text;
      GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
      JSCValue* value = jsc_value_new_string_from_bytes(p->jsc, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(p->reply, value);
      g_object_unref(value);
    });
  };
}

// A missing key and a value of another type both read as the empty string; callers that must tell
// them apart need their own test.
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A window manager that maximizes and iconifies on request. Without one, the shell does both itself.
bool window_manager_running() {
#ifdef GDK_WINDOWING_X11
  // Support for the maximize hint stands for the whole question. On a display other than X11 the
  // answer is yes.
  GdkScreen* screen = gdk_screen_get_default();
  if (screen && GDK_IS_X11_SCREEN(screen))
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_HORZ"));
#endif
  return true;
}

// Counts both ways of being maximized: GTK's own state and the work area filled by hand.
bool is_maximized() { return g_shell->window && (gtk_window_is_maximized(g_shell->window) || g_shell->filled); }

void fill_work_area(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  // A window that is not realized has no GdkWindow to locate, so the primary monitor is used. With
  // no monitor at all the window stays as it is.
  GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // Noted before anything moves: toggle_maximized() and on_motion() give this size back.
  GdkRectangle& before = g_shell->before_fill;
  gtk_window_get_position(w, &before.x, &before.y);
  gtk_window_get_size(w, &before.width, &before.height);
  // Set before the move and the resize, whose configure events would otherwise make on_configure()
  // store the work area as the normal size.
  g_shell->filled = true;
  gtk_window_move(w, area.x, area.y);
  gtk_window_resize(w, area.width, area.height);
}

void toggle_maximized() {
  GtkWindow* w = g_shell->window;
  if (!w) return;
  // The hand-filled state is asked about first, because GTK does not know of it and would report
  // the window as not maximized.
  if (g_shell->filled) {
    const GdkRectangle before = g_shell->before_fill;
    // Cleared before the resize, so that on_configure() records the restored size again.
    g_shell->filled = false;
    gtk_window_resize(w, before.width, before.height);
    gtk_window_move(w, before.x, before.y);
  } else if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else if (window_manager_running()) {
    gtk_window_maximize(w);
  } else {
    fill_work_area(w);
  }
}

// Without a window manager nobody answers an iconify request; unmapping the window is what one
// would do, and GDK reads that as iconified.
void iconify_without_manager() {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = g_shell->window ? gtk_widget_get_window(GTK_WIDGET(g_shell->window)) : nullptr;
  if (gw && GDK_IS_X11_WINDOW(gw)) XUnmapWindow(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw));
#endif
}

void save_geometry() {
  // Nothing is written before a size is known, either from a configure event or from the last
  // session's file.
  if (!g_shell || !g_shell->window || !g_shell->have_geometry) return;
  // Size and position are the last ones from before maximizing, while the maximized flag is read
  // now. A window closed maximized therefore comes back maximized and still knows its smaller
  // size.
  WindowState s = g_shell->geometry;
  s.maximized = is_maximized();
  if (auto err = save_window_state(g_shell->state_file, g_shell->ctx.window.label, s))
    std::fprintf(stderr, "varnholme: saving the window state failed: %s\n", err->c_str());
}

void quit_app() {
  if (!g_shell) return;
  // Saved here because destroying a window sends no delete-event, which is the other way to a
  // save.
  save_geometry();
  // Destroying the window ends the main loop through its destroy handler; without a window the
  // loop is ended directly.
  if (g_shell->window)
    gtk_widget_destroy(GTK_WIDGET(g_shell->window));
  else
    gtk_main_quit();
}

bool on_some_monitor(const WindowState& s) {
  GdkDisplay* display = gdk_display_get_default();
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    // The rectangles must overlap by at least one pixel; touching edges do not count. With a work
    // area from 0 to 1920, a window at x = 1919 is on the monitor and one at 1920 is not.
    if (s.x < r.x + r.width && s.x + s.width > r.x && s.y < r.y + r.height && s.y + s.height > r.y) return true;
  }
  return false;
}

// ---- plug-ins ----------------------------------------------------------------------------------

UpdaterConfig updater_config() {
  return {g_shell->ctx.update_endpoint, g_shell->ctx.update_pubkey, g_shell->ctx.version};
}

void plugin_updater(const std::string& command, Reply reply) {
  // Everything the worker needs is copied here, on the main thread, because the worker must not
  // read g_shell.
  const UpdaterConfig config = updater_config();
  std::optional<Update> pending = g_shell->pending_update;
  const std::filesystem::path target = g_shell->executable;
  // The network and disk work runs on a detached thread so that the window keeps responding.
  // Answers find their own way back, since a Reply hops to the main thread.
  std::thread([command, config, pending, target, reply]() {
    try {
      if (command == "check") {
        auto found = check_for_update(config);
        if (!found) return reply(false, found.error());
        std::optional<Update> update = *found;
        // Queued before the answer, so an install that the page asks for on receiving it finds the
        // offer. The shell may be gone by then, hence the test.
        run_on_main([update] {
          if (g_shell) g_shell->pending_update = update;
        });
        // Having no update is a success whose JSON answer is null, not an error.
        return reply(true, update ? util::dump(update_json(*update)) : "null");
      }
      // download_and_install: the offer of the last check, else a fresh check.
      std::optional<Update> update = pending;
      if (!update) {
        auto found = check_for_update(config);
        if (!found) return reply(false, found.error());
        update = *found;
      }
      if (!update) return reply(false, "No update available");
      // A stored offer is compared with the running version once more before anything is
      // downloaded; a version that cannot be compared is treated as not newer.
      auto newer = compare_versions(update->version, config.current_version);
      if (!newer || *newer <= 0) return reply(false, "No update available");
      if (target.empty()) return reply(false, "install failed: the running executable's path is unknown");
      // Installing starts once the download has passed its verification; a failure in either step
      // is answered with that step's own text.
      auto bytes = download_verified(*update, config);
      if (!bytes) return reply(false, bytes.error());
      auto installed = install_update(*bytes, target);
      if (!installed) return reply(false, installed.error());
      reply(true, "null");
    } catch (const std::exception& e) {
      reply(false, std::string("updater failed: ") + e.what());
    } catch (...) {
      reply(false, "updater failed");
    }
  }).detach();
}

void queue_quit() {
  // After the answer has gone out.
  g_idle_add(
      +[](gpointer) -> gboolean {
        quit_app();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The page's request to go back to the saved state. It works on the window already shown, so it
// resizes it, where apply_saved_state() sets the default size of a new one.
void restore_saved_state() {
  const Context& ctx = g_shell->ctx;
  auto saved = load_window_state(g_shell->state_file, ctx.window.label);
  if (!saved) return;
  if (saved->maximized) {
    gtk_window_maximize(g_shell->window);
    return;
  }
  gtk_window_unmaximize(g_shell->window);
  // Sizes below the configured minimum are raised to it: with the default minimum, a saved width
  // of 500 becomes 900.
  gtk_window_resize(g_shell->window, std::max(saved->width, ctx.window.min_width),
                    std::max(saved->height, ctx.window.min_height));
  // The position is applied when the window would show on some monitor; after a screen has been
  // unplugged the window stays where it is.
  if (on_some_monitor(*saved)) gtk_window_move(g_shell->window, saved->x, saved->y);
}

// The plug-ins' operations on this window; the router decides which one a call needs.
class GtkPluginHost final : public PluginHost {
 public:
  long long listen(const std::string& event) override {
    // The count is what deliver_event() tests. The id serves the page, which files its handler
    // under it.
    ++g_shell->listened[event];
    return g_shell->next_listener_id++;
  }

  void unlisten(const std::string& event) override {
    auto it = g_shell->listened.find(event);
    // The entry goes with its last listener, after which events of that name are dropped early. An
    // unknown name is ignored.
    if (it != g_shell->listened.end() && --it->second <= 0) g_shell->listened.erase(it);
  }

  void emit_later(const std::string& event, const std::string& payload_json) override {
    // Queued even from the main thread, so the page's handlers run after the current call has
    // returned. The callback takes over the heap pair and frees it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          std::unique_ptr<std::pair<std::string, std::string>> e(
              static_cast<std::pair<std::string, std::string>*>(data));
          deliver_event(e->first, e->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::string, std::string>(event, payload_json), nullptr);
  }

  void open_dialog(const OpenDialog& options, DialogDone done) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), g_shell->window,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    // Without a start, GTK opens on "Recent", which holds no folders and takes no typed path.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                        options.start_path.empty() ? g_get_home_dir() : options.start_path.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Outlives this method: the response signal comes later, and its handler frees the object.
    struct Ctx {
      DialogDone done;
      bool multiple;
    };
    auto* c = new Ctx{std::move(done), options.multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                       // Stays without a value when the user cancels, so the caller can tell that
                       // from an accepted choice.
                       std::optional<std::vector<std::string>> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         chosen.emplace();
                         GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
                         if (c->multiple) {
                           GSList* names = gtk_file_chooser_get_filenames(chooser);
                           for (GSList* n = names; n; n = n->next) chosen->push_back(static_cast<char*>(n->data));
                           // GTK hands over both the list and its strings, so both are freed here
                           // after copying.
                           g_slist_free_full(names, g_free);
                         } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
                           chosen->push_back(name);
                           g_free(name);
                         }
                       }
                       c->done(std::move(chosen));
                       // Releases the reference from gtk_file_chooser_native_new(), which kept the
                       // dialog alive while it was shown.
                       g_object_unref(d);
                     }),
                     c);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void run_updater(const std::string& command, Reply reply) override { plugin_updater(command, std::move(reply)); }

  void restart_later() override {
    g_shell->restart = true;
    queue_quit();
  }

  void exit_later(int code) override {
    g_shell->exit_code = code;
    queue_quit();
  }

  std::optional<std::string> open_url(const std::string& url) override {
    GError* error = nullptr;
    // No value means success; otherwise the caller receives the reason as text.
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
    std::string text = error ? error->message : "no application for this URL";
    g_clear_error(&error);
    return text;
  }

  // The call reaches the shell some time after the press. If the button has been released by then,
  // press_time is 0 and nothing is armed; otherwise on_motion() starts the move.
  void start_dragging() override { g_shell->move_armed = g_shell->press_time != 0; }

  void toggle_maximize() override { toggle_maximized(); }

  bool maximized() override { return is_maximized(); }

  bool fullscreen() override {
    // A window that is not realized has no GdkWindow and counts as not fullscreen.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window()));
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
  }

  bool focused() override { return gtk_window_is_active(window()); }
  bool visible() override { return gtk_widget_get_visible(GTK_WIDGET(window())); }

  std::string title() override {
    const gchar* title = gtk_window_get_title(window());
    return title ? title : "";
  }

  int scale_factor() override { return gtk_widget_get_scale_factor(GTK_WIDGET(window())); }

  LogicalSize inner_size() override {
    LogicalSize size;
    gtk_window_get_size(window(), &size.width, &size.height);
    return size;
  }

  LogicalPosition position() override {
    LogicalPosition at;
    gtk_window_get_position(window(), &at.x, &at.y);
    return at;
  }

  void save_window_state() override { save_geometry(); }
  void restore_window_state() override { restore_saved_state(); }

  void show_devtools() override { webkit_web_inspector_show(webkit_web_view_get_inspector(g_shell->view)); }

 private:
  // Not tested for null here: on_script_message() turns calls away once the view is null, and the
  // destroy handler clears both pointers together.
  static GtkWindow* window() { return g_shell->window; }
};

// Returns TRUE on every path, which tells WebKit that the reply is taken care of; the answer
// itself may follow later through the Reply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, gpointer) {
  // Made outside the try block so that the handler below can still answer. If a command answered
  // before it threw, the second answer has no effect.
  Reply reply = make_reply(raw_reply, value);
  try {
    if (!g_shell || !g_shell->view) return (reply(false, "the window is closing"), TRUE);
    // Only the app's own page may call; the token keeps out scripts that did not get it at start.
    const char* uri = webkit_web_view_get_uri(g_shell->view);
    if (!uri || !same_origin(uri, g_shell->ctx.origin))
      return (reply(false, "the desktop bridge answers only the app's own page"), TRUE);
    if (!jsc_value_is_string(value)) return (reply(false, "invalid bridge message"), TRUE);
    gchar* text = jsc_value_to_string(value);
    // The message wraps the arguments one level deeper than the commands' own bound.
    const bool shallow = util::nesting_within(text ? text : "", kMaxArgNesting + 1);
    // The depth is measured on the raw text, so a message nested too deeply is not parsed at all.
    // Parsing does not throw; broken text yields a value that is no object and is refused below.
    json msg = shallow ? json::parse(text ? text : "", nullptr, false) : json();
    g_free(text);
    if (!shallow)
      return (reply(false, fmt::format("invalid bridge message: nested deeper than {} levels", kMaxArgNesting)), TRUE);
    // The object test stands first because the tests after it look up keys.
    if (!msg.is_object() || text_arg(msg, "token") != g_shell->token || !msg.contains("cmd") || !msg["cmd"].is_string())
      return (reply(false, "invalid bridge message"), TRUE);
    const std::string cmd = msg["cmd"].get<std::string>();
    static const json no_args = json::object();
    const auto given = msg.find("args");
    // A message without arguments counts as one with an empty object. The reference points into
    // msg, so the dispatch hook is given the arguments as text of its own.
    const json& args = given != msg.end() ? *given : no_args;
    // The prefix alone decides the way: plug-in commands are handled in the shell, others go to
    // the application's hook.
    if (cmd.starts_with("plugin:")) {
      GtkPluginHost host;
      route_plugin(g_shell->ctx, cmd, args, host, reply);
    } else if (g_shell->hooks.dispatch) {
      g_shell->hooks.dispatch(cmd, util::dump(args), reply);
    } else {
      reply(false, "Command " + cmd + " not found");
    }
  } catch (const std::exception& e) {
    // A library's text stays in the log; the page gets the bridge's own words.
    std::fprintf(stderr, "varnholme: a bridge message failed: %s\n", e.what());
    reply(false, "the desktop bridge could not handle this message");
  }
  return TRUE;
}

// ---- assets and navigation ---------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const bool own = uri && same_origin(uri, app_origin);
  // A request for another host on the same scheme is looked up with an empty path instead of its
  // own, so it does not receive the file it names.
  Served served = serve(embedded_assets(), own ? webkit_uri_scheme_request_get_path(request) : "");
  // Copies the body, because WebKit may still read the stream after this function has returned and
  // served is gone.
  GBytes* body = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status),
                                        served.status == 200 ? "OK" : (served.status == 404 ? "Not Found" : "Error"));
  webkit_uri_scheme_response_set_content_type(response, served.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [key, value] : served.headers) soup_message_headers_append(headers, key.c_str(), value.c_str());
  // The response takes ownership of the headers, which is why they are not freed with the objects
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void open_externally(const std::string& uri) {
  GError* error = nullptr;
  // Nobody waits for this result, so a failure goes to the log, unlike in open_url().
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "varnholme: could not open %s: %s\n", uri.c_str(), error ? error->message : "");
    g_clear_error(&error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision about responses to WebKit's default; TRUE at the end says that it
  // was made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  // Needs both a link click and a user gesture, so a navigation that the page starts by itself
  // does not pass for a link the user followed.
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                    webkit_navigation_action_is_user_gesture(action);
  const NavRequest request =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavRequest::NewWindow : NavRequest::MainFrame;
  switch (decide_navigation(uri, request, link, g_shell->ctx.origin)) {
    case NavDecision::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavDecision::OpenExternally:
      // The navigation is cancelled in the view before the address goes to the system, so the page
      // stays loaded.
      webkit_policy_decision_ignore(decision);
      open_externally(uri);
      break;
    case NavDecision::Refuse:
      webkit_policy_decision_ignore(decision);
      std::fprintf(stderr, "varnholme: navigation refused: %s\n", uri.c_str());
      break;
  }
  return TRUE;
}

// ---- window ------------------------------------------------------------------------------------

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer) {
  GtkWindow* w = GTK_WINDOW(widget);
  // While the window is maximized in either way the stored geometry is left alone, which keeps the
  // last normal size for the next session.
  if (!gtk_window_is_maximized(w) && !g_shell->filled) {
    gtk_window_get_size(w, &g_shell->geometry.width, &g_shell->geometry.height);
    gtk_window_get_position(w, &g_shell->geometry.x, &g_shell->geometry.y);
    g_shell->have_geometry = true;
  }
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  g_shell->press_button = event->button;
  // Root coordinates are relative to the screen, as the drag threshold test and the move request
  // both need them.
  g_shell->press_x = event->x_root;
  g_shell->press_y = event->y_root;
  g_shell->press_time = event->time;
  // A new press drops a request left from the one before. FALSE, here and in the other input
  // handlers, lets the event go on to the page.
  g_shell->move_armed = false;
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer) {
  g_shell->move_armed = false;
  g_shell->press_time = 0;
  return FALSE;
}

// The window follows the pointer from the press point, like a title bar's drag.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
  if (!g_shell->move_armed || !g_shell->window) return FALSE;
  // GTK's own drag threshold tells a shaky click from a drag, measured from the press point.
  if (!gtk_drag_check_threshold(widget, static_cast<gint>(g_shell->press_x), static_cast<gint>(g_shell->press_y),
                                static_cast<gint>(event->x_root), static_cast<gint>(event->y_root)))
    return FALSE;
  // Disarmed before the move starts, so one request starts one move.
  g_shell->move_armed = false;
  // A window filled by hand has no manager to give back its size when dragged away: the shell does.
  if (g_shell->filled) {
    g_shell->filled = false;
    gtk_window_resize(g_shell->window, g_shell->before_fill.width, g_shell->before_fill.height);
  }
  // Begun at the press point, not at the pointer's present place, so that the window keeps its
  // position under the pointer.
  gtk_window_begin_move_drag(g_shell->window, static_cast<gint>(g_shell->press_button),
                             static_cast<gint>(g_shell->press_x), static_cast<gint>(g_shell->press_y), event->time);
  return FALSE;
}

// X sends Shift+Tab as the key ISO_Left_Tab, which WebKit hands to the page as "Unidentified"; given
// as Tab with Shift held, the page sees the key that was pressed.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (event->keyval == GDK_KEY_ISO_Left_Tab) event->keyval = GDK_KEY_Tab;
  return FALSE;
}

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(g_random_int());
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high four bits come first: 0xa7 gives "a7". The 24 bytes make 48 characters.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// ---- automation ---------------------------------------------------------------------------------

// "0.1.9" -> 0, 1, 9; missing or unreadable parts are 0.
void set_version(WebKitApplicationInfo* info, std::string_view version) {
  guint64 parts[3] = {0, 0, 0};
  for (guint64& part : parts) {
    // Reads the leading digits and stops at the first other character. "1.2-beta" gives 1, then 2,
    // and ends at the "-" with the third part still 0.
    const auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), part);
    if (ec != std::errc()) break;
    version.remove_prefix(static_cast<std::size_t>(end - version.data()));
    if (!version.starts_with('.')) break;
    version.remove_prefix(1);
  }
  webkit_application_info_set_version(info, parts[0], parts[1], parts[2]);
}

// The driver's session gets the main window's page; the app never makes a second one.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_shell->ctx.product_name.c_str());
  set_version(info, g_shell->ctx.version);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver asks for a view through this signal and is handed the existing one, or null once
  // the window has been destroyed.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                     return g_shell ? g_shell->view : nullptr;
                   }),
                   nullptr);
}

void allow_automation(WebKitWebContext* web, bool allowed) {
  webkit_web_context_set_automation_allowed(web, allowed ? TRUE : FALSE);
  if (allowed) g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

// A persistent store, so the page's local storage survives restarts; the app's own scheme serves
// the embedded front end.
WebKitWebContext* new_web_context(const Context& ctx) {
  const std::string data = (app_data_dir(ctx) / "webview").string();
  const std::string cache = (app_cache_dir(ctx) / "webview").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // The context keeps its own reference to the data manager, so ours is dropped on the next line.
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  const std::string scheme(app_scheme);
  // The scheme is set up before a view exists, because the release build's first load already uses
  // it. Registered as secure, the page is not treated as coming from an insecure origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  return web;
}

// The window buttons are drawn by GTK; they follow the page's theme so that they stay legible on it.
constexpr std::string_view theme_watch_script = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.varnholmeTheme;
  if (!channel) return;
  var last = null;
  function report() {
    var theme = document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark";
    if (theme === last) return;
    last = theme;
    channel.postMessage(theme).catch(function () {});
  }
  function watch() {
    report();
    new MutationObserver(report).observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  }
  if (document.documentElement) return watch();
  new MutationObserver(function (_, observer) {
    if (!document.documentElement) return;
    observer.disconnect();
    watch();
  }).observe(document, { childList: true });
})();
)JS";

gboolean on_theme_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  const char* uri = g_shell && g_shell->view ? webkit_web_view_get_uri(g_shell->view) : nullptr;
  if (uri && same_origin(uri, g_shell->ctx.origin) && jsc_value_is_string(value)) {
    gchar* theme = jsc_value_to_string(value);
    // Anything but "light" counts as dark, which is also how the watching script reports a missing
    // attribute.
    const gboolean dark = g_strcmp0(theme, "light") != 0;
    g_free(theme);
    GtkSettings* settings = gtk_settings_get_default();
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    // Written on a change alone, so a repeated report does not make GTK restyle its widgets.
    if (now != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  // The page's postMessage() returns a promise that waits for an answer, so even an ignored
  // message gets null.
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// The page bridge: the message handler, and the script that reaches it.
WebKitUserContentManager* new_content_manager(const Context& ctx, const std::string& token, bool software_drawing) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name appears three times and must stay the same: here, as the detail of the signal below,
  // and in the script as messageHandlers.varnholme.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "varnholme", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::varnholme", G_CALLBACK(on_script_message), nullptr);
  const std::string bridge = bridge_script(token, software_drawing);
  // Only the app's own pages get the bridge (and with it the token).
  const std::string own_pages = ctx.origin + "/*";
  // A null-terminated list that borrows own_pages, which therefore has to live until the last
  // script is created.
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  webkit_user_content_manager_register_script_message_handler_with_reply(content, "varnholmeTheme", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::varnholmeTheme", G_CALLBACK(on_theme_message),
                   nullptr);
  // data() may be passed as a C string because the view covers a whole literal, which ends in a
  // null byte.
  WebKitUserScript* theme = webkit_user_script_new(theme_watch_script.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, theme);
  webkit_user_script_unref(theme);

  if (older_renderer_in_use()) {
    WebKitUserScript* flat = webkit_user_script_new(no_blur_script.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, flat);
    webkit_user_script_unref(flat);
  }
  return content;
}

WebKitSettings* new_settings(const Context& ctx, const StartOptions& options) {
  WebKitSettings* settings = webkit_settings_new();
  // Console messages go to standard output under automation as well, while the developer tools
  // depend on the debug build alone.
  g_object_set(settings, "enable-developer-extras", ctx.debug ? TRUE : FALSE,
               "javascript-can-open-windows-automatically", FALSE, "enable-write-console-messages-to-stdout",
               (ctx.debug || options.automation) ? TRUE : FALSE, nullptr);
  return settings;
}

void connect_view_signals(WebKitWebView* view, const Context& ctx, const StartOptions& options) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // New windows are never created; links meant for one were already handled by the policy.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), nullptr);
  // Releases are translated as well as presses, so the page sees the same key go down and come up.
  g_signal_connect(view, "key-release-event", G_CALLBACK(on_key), nullptr);
  // The driver ends its session by closing the page; that closes the app as its window would.
  if (options.automation)
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { quit_app(); }), nullptr);
  // Returning TRUE suppresses WebKit's own context menu; debug builds keep it.
  if (!ctx.debug)
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
}

WebKitWebView* new_view(const Shell& s) {
  WebKitWebContext* web = new_web_context(s.ctx);
  WebKitUserContentManager* content = new_content_manager(s.ctx, s.token, s.software_drawing);
  WebKitSettings* settings = new_settings(s.ctx, s.options);
  // Permission is given on the context before the view that claims to be controlled by automation
  // is created.
  allow_automation(web, s.options.automation);
  // The context and the automation flag can be set at construction alone, hence g_object_new().
  // The view starts with a floating reference, which the overlay takes over when the view is
  // added.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, "is-controlled-by-automation",
                                            s.options.automation ? TRUE : FALSE, nullptr));
  // The view holds references of its own to these three, so ours are released.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  connect_view_signals(view, s.ctx, s.options);
  return view;
}

void set_default_icon() {
  // Static because the pixbuf does not copy the pixels and is given no function to free them: they
  // must outlive it. A row takes four bytes for each pixel.
  static const auto icon = window_icon_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size,
                                               window_icon_size, window_icon_size * 4, nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

// The configured window, before the state of the last session is applied.
GtkWindow* new_window(const Context& ctx) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, ctx.product_name.c_str());
  gtk_window_set_resizable(window, ctx.window.resizable);
  gtk_window_set_default_size(window, ctx.window.width, ctx.window.height);
  gtk_window_set_position(window, ctx.window.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  // A title bar of our own makes GTK draw the decorations (shadow and resize edges included), so the
  // window manager draws none; it is never shown, so there is no title bar at all.
  GtkWidget* title_bar = gtk_header_bar_new();
  // The window takes its title from a header bar set as its title bar.
  gtk_header_bar_set_title(GTK_HEADER_BAR(title_bar), ctx.product_name.c_str());
  // Without this, gtk_widget_show_all() on the window would show the bar as well.
  gtk_widget_set_no_show_all(title_bar, TRUE);
  // GTK expects a title bar before the window is realized, so it is set here and not after
  // showing.
  gtk_window_set_titlebar(window, title_bar);
  return window;
}

// The window buttons float over the page on a see-through bar; the page keeps the space below them
// free and provides the drag regions.
constexpr std::string_view window_buttons_css = R"CSS(
#varnholme-window-buttons {
  background: none;
  border: none;
  box-shadow: none;
  min-height: 0;
  padding: 0;
  margin: 0;
}
#varnholme-window-buttons button.titlebutton {
  min-width: 16px;
  min-height: 16px;
  padding: 0;
  margin: 0;
  border: none;
  border-radius: 8px;
  background: alpha(currentColor, 0.1);
  box-shadow: none;
  -gtk-icon-shadow: none;
}
#varnholme-window-buttons button.titlebutton image {
  -gtk-icon-transform: scale(0.7);
}
#varnholme-window-buttons button.titlebutton:hover {
  background: alpha(currentColor, 0.2);
}
#varnholme-window-buttons button.titlebutton.close:hover {
  background: #e5484d;
  color: #ffffff;
}
)CSS";

// GtkHeaderBar remakes its buttons when the window's state changes, so their clicks are caught by
// one hook on every button rather than by handlers on these.
gboolean on_window_button(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* button = GTK_WIDGET(g_value_get_object(&params[0]));
  // The hook sees clicks on all GTK buttons of the process, those in dialogs included, so buttons
  // outside the floating bar are passed over. Returning TRUE keeps the hook installed.
  if (!g_shell || !g_shell->window_buttons || !gtk_widget_is_ancestor(button, g_shell->window_buttons)) return TRUE;
  // With a window manager GTK's own handling of the button is enough; acting here too would toggle
  // the window twice.
  if (window_manager_running()) return TRUE;
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  // GTK marks its title buttons with these style classes. Close has no case because GTK closes the
  // window without a manager's help.
  if (gtk_style_context_has_class(style, "maximize"))
    toggle_maximized();
  else if (gtk_style_context_has_class(style, "minimize"))
    iconify_without_manager();
  return TRUE;
}

// Close, minimize and maximize, their top-left corner at the configured place on the page.
GtkWidget* new_window_buttons(const Context& ctx) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, window_buttons_css.data(), static_cast<gssize>(window_buttons_css.size()),
                                  nullptr);
  // The style sheet applies to the whole screen, but its selectors start with the bar's name, so
  // other widgets keep their look.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* bar = gtk_header_bar_new();
  // Must match the selector in window_buttons_css.
  gtk_widget_set_name(bar, "varnholme-window-buttons");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  // Names before the colon go to the left side, so all three buttons stand there and the right
  // side stays empty.
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
  g_object_set(bar, "spacing", 4, nullptr);
  // No title: the bar is exactly as wide as its buttons.
  GtkWidget* no_title = gtk_label_new(nullptr);
  gtk_widget_set_no_show_all(no_title, TRUE);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), no_title);
  // Aligned to the start on both axes, the bar keeps its natural size; stretched over the overlay
  // it would lie on top of the page.
  gtk_widget_set_halign(bar, GTK_ALIGN_START);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  gtk_widget_set_margin_start(bar, ctx.window.buttons_x);
  gtk_widget_set_margin_top(bar, ctx.window.buttons_y);
  // A static initialiser runs once per process, so making the bar again would not install a second
  // hook and toggle twice for one click.
  static const gulong hook = [] {
    g_type_class_ref(GTK_TYPE_BUTTON);  // its signals exist once the class does
    return g_signal_add_emission_hook(g_signal_lookup("clicked", GTK_TYPE_BUTTON), 0, on_window_button, nullptr,
                                      nullptr);
  }();
  (void)hook;
  return bar;
}

// The last session's size, and its place when that is still on a monitor.
void apply_saved_state(Shell& s) {
  const Context& ctx = s.ctx;
  auto saved = load_window_state(s.state_file, ctx.window.label);
  if (!saved) return;
  // The window has not been shown yet, so the saved size becomes its default size, raised to the
  // configured minimum.
  gtk_window_set_default_size(s.window, std::max(saved->width, ctx.window.min_width),
                              std::max(saved->height, ctx.window.min_height));
  if (on_some_monitor(*saved)) {
    // Centring is switched off first, or GTK would place the window by that rule instead of at the
    // saved position.
    gtk_window_set_position(s.window, GTK_WIN_POS_NONE);
    gtk_window_move(s.window, saved->x, saved->y);
  }
  // Asked for after the size is set, so that leaving the maximized state returns to the saved
  // size.
  if (saved->maximized) gtk_window_maximize(s.window);
  // Seeds the stored geometry: a session that stays maximized throughout then writes the old
  // normal size back instead of losing it.
  s.geometry = *saved;
  s.have_geometry = true;
}

void connect_window_signals(GtkWindow* window) {
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     // Saved while the window still exists; FALSE then lets GTK go on to destroy
                     // it.
                     save_geometry();
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     // Cleared before the loop ends, so that tasks and messages arriving late find
                     // no window and do nothing.
                     g_shell->window = nullptr;
                     g_shell->view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);
}

void create_main_window(Shell& s) {
  s.view = new_view(s);
  set_default_icon();
  s.window = new_window(s.ctx);
  // Comes before showing, so the window appears at once with its old size and place.
  apply_saved_state(s);
  // The page runs to the window's top edge under the floating window buttons.
  GtkWidget* overlay = gtk_overlay_new();
  // The minimum is the page's; GTK adds its shadow and edges to what it asks of the window manager.
  gtk_widget_set_size_request(overlay, s.ctx.window.min_width, s.ctx.window.min_height);
  // The view is the overlay's main child and fills it; the buttons are added afterwards as a layer
  // above.
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(s.view));
  s.window_buttons = new_window_buttons(s.ctx);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), s.window_buttons);
  gtk_container_add(GTK_CONTAINER(s.window), overlay);
  connect_window_signals(s.window);
  // The page first: WebKit's first draw of a shown view waits (up to half a second, on this thread)
  // for a web process that has not answered yet, and a load asked for earlier starts it sooner.
  webkit_web_view_load_uri(s.view, s.ctx.page_url.c_str());
  gtk_widget_show_all(GTK_WIDGET(s.window));
}

// ---- tasks handed to the main thread ------------------------------------------------------------

// GLib's queues synchronise with futexes that ThreadSanitizer cannot see; under it, the hand-over
// of a task is declared, so its captures are not reported as racing with the thread that made them.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_acquire(void* addr);
// The release happens on the posting thread and is paired, by the task's address, with the acquire
// made when the task is run or freed.
void tsan_hand_over(void* task) { __tsan_release(task); }
void tsan_take_over(void* task) { __tsan_acquire(task); }
#else
void tsan_hand_over(void*) {}
void tsan_take_over(void*) {}
#endif

gboolean run_handed_task(gpointer p) {
  tsan_take_over(p);
  invoke_task(*static_cast<std::function<void()>*>(p));
  // The task runs once; GLib then calls drop_handed_task() to free it.
  return G_SOURCE_REMOVE;
}

void drop_handed_task(gpointer p) {
  tsan_take_over(p);
  // Called as well when a source is removed before it ran, so the function object is freed either
  // way.
  delete static_cast<std::function<void()>*>(p);
}

}  // namespace

// ---- public ------------------------------------------------------------------------------------

bool run_on_main(std::function<void()> task) {
  // Moved to the heap because the task may have to outlive this call; drop_handed_task() frees it.
  auto* t = new std::function<void()>(std::move(task));
  tsan_hand_over(t);
  // On the thread that owns the main context the task runs before this call returns; from another
  // thread it is queued. Callers on the main thread must therefore expect its effects during the
  // call.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_handed_task, t, &drop_handed_task);
  return true;
}

bool queue_on_main(std::function<void()> task) {
  auto* t = new std::function<void()>(std::move(task));
  tsan_hand_over(t);
  // Queued even on the main thread, which suits work that has to wait until the current callback
  // is over. It has the same priority as tasks from run_on_main().
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_handed_task, t, &drop_handed_task);
  return true;
}

bool emit(const std::string& name, const std::string& payload_json) {
  // False before the window is created and after the loop has ended. True means that the event was
  // handed over, not that a listener received it.
  if (!g_running.load()) return false;
  return run_on_main([name, payload_json] { deliver_event(name, payload_json); });
}

std::filesystem::path app_data_dir(const Context& context) {
  // The user's base directory comes from GLib and the identifier names the folder in it. The path
  // is put together here but not created; the two functions below do the same.
  return std::filesystem::path(g_get_user_data_dir()) / context.identifier;
}

std::filesystem::path app_config_dir(const Context& context) {
  return std::filesystem::path(g_get_user_config_dir()) / context.identifier;
}

std::filesystem::path app_cache_dir(const Context& context) {
  return std::filesystem::path(g_get_user_cache_dir()) / context.identifier;
}

std::optional<MonitorGeometry> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor; the first one stands in for it.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const double scale = gdk_monitor_get_scale_factor(m);
  // GTK measures in logical pixels and the result is in physical ones: 1280 at scale 2 becomes
  // 2560.
  return MonitorGeometry{r.width * scale, r.height * scale, scale};
}

std::vector<WindowShown> windows_shown() {
  // Touches the window, so it is run on the main thread and not by the caller.
  const auto ask = [] {
    std::vector<WindowShown> out;
    if (!g_shell || !g_shell->window) return out;
    GtkWidget* w = GTK_WIDGET(g_shell->window);
    GdkWindow* gw = gtk_widget_get_window(w);
    const bool iconified = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    out.push_back({gtk_widget_get_visible(w) != FALSE, iconified});
    return out;
  };
  if (!g_running.load()) return {};
  // Shared with the task, because the caller may give up while the task is still queued; the
  // promise must then still exist when its value is set.
  auto answer = std::make_shared<std::promise<std::vector<WindowShown>>>();
  auto future = answer->get_future();
  // On the main thread the task runs at once and the wait below ends immediately; from another
  // thread it waits for the loop.
  run_on_main([answer, ask] { answer->set_value(ask()); });
  // A loop that is busy for two seconds gives an empty list, the same answer as having no window.
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
  return future.get();
}

void present_main_window() {
  if (!g_shell || !g_shell->window) return;
  GtkWindow* w = g_shell->window;
  // A window manager honours an activation only with a recent time; GDK's "current time" is refused by
  // some as a request that steals the focus.
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  // The server's time can be had for an X11 window alone; elsewhere the constant stays in use.
  if (gw && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
#endif
  // Restored first, so that an iconified window is on the screen when it is presented.
  gtk_window_deiconify(w);
  gtk_window_present_with_time(w, time);
}

void fit_main_window() {
  if (!g_shell || !g_shell->window) return;
  GtkWindow* w = g_shell->window;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  // The work area in physical pixels, or no value without a monitor, which leaves that input empty
  // for decide_window_fit().
  auto monitor_of = [](GdkMonitor* m) -> std::optional<FitMonitor> {
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    const double scale = gdk_monitor_get_scale_factor(m);
    return FitMonitor{scale, r.width * scale, r.height * scale};
  };
  FitInputs in;
  in.maximized = is_maximized();
  if (gw) in.fullscreen = (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  GdkMonitor* current = gw && display ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!primary && display && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  in.current_monitor = monitor_of(current);
  in.primary_monitor = monitor_of(primary);
  // The monitor that the window is on goes before the primary one; it supplies the scale and,
  // further down, the area to centre in.
  GdkMonitor* used = current ? current : primary;
  if (gw && used) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    // The shadow GTK draws around its own decorations lies outside the window's edge.
    int content_w = 0, content_h = 0;
    gtk_window_get_size(w, &content_w, &content_h);
    // The GdkWindow includes the shadow and gtk_window_get_size() leaves it out. Widths of 1332
    // and 1280 mean 52 pixels of shadow; a negative difference counts as none.
    const int shadow_w = std::max(0, gdk_window_get_width(gw) - content_w);
    const int shadow_h = std::max(0, gdk_window_get_height(gw) - content_h);
    const double scale = gdk_monitor_get_scale_factor(used);
    // With no manager's frame, 1332 minus 52 is 1280 logical pixels, which at scale 2 is passed on
    // as 2560.
    in.outer_width = (frame.width - shadow_w) * scale;
    in.outer_height = (frame.height - shadow_h) * scale;
  }
  auto size = decide_window_fit(in);
  // No size means that the window should stay as it is; without a monitor there would be no area
  // to centre in.
  if (!size || !used) return;
  // GTK places the window by its visible edge; only a frame of the manager's own adds to it.
  int manager_w = 0, manager_h = 0;
  if (gw) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    // What the frame has beyond the GdkWindow is the manager's border, and it counts towards the
    // space needed when centring.
    manager_w = std::max(0, frame.width - gdk_window_get_width(gw));
    manager_h = std::max(0, frame.height - gdk_window_get_height(gw));
  }
  const int width = static_cast<int>(size->width), height = static_cast<int>(size->height);
  gtk_window_resize(w, width, height);
  GdkRectangle area;
  gdk_monitor_get_workarea(used, &area);
  const int outer_w = width + manager_w, outer_h = height + manager_h;
  // Half of the free space goes on either side: 1280 in a work area of 1920 starting at 0 gives x
  // = 320. Adding area.x and area.y keeps the window on its own monitor and clear of panels.
  gtk_window_move(w, area.x + (area.width - outer_w) / 2, area.y + (area.height - outer_h) / 2);
}

std::expected<int, std::string> run(const Context& context, Hooks hooks, StartOptions options) {
  const bool software_drawing = choose_renderer();
  // Returns before g_shell is set, so a missing display leaves no state behind.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  Shell shell;
  shell.ctx = context;
  shell.hooks = std::move(hooks);
  shell.options = options;
  shell.token = random_token();
  shell.software_drawing = software_drawing;
  shell.state_file = app_config_dir(context) / window_state_file_name;
  std::error_code ec;
  // Read at the start, because Linux adds " (deleted)" to this link once the file has been
  // replaced, as an update may do. A failure leaves the path empty, and then both installing and
  // restarting are refused.
  shell.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  g_shell = &shell;

  create_main_window(shell);
  // Set ahead of the setup hook, so that events it emits are passed on.
  g_running = true;
  if (shell.hooks.setup) {
    auto ok = shell.hooks.setup();
    if (!ok) {
      std::fprintf(stderr, "varnholme: %s\n", ok.error().c_str());
      // _exit() runs no exit handlers and flushes no streams, so the message is flushed by hand.
      // Destructors are skipped too.
      std::fflush(stderr);
      _exit(101);
    }
  }
  // A session that ends the app by signal gets the same close as the window's button.
  for (int sig : {SIGTERM, SIGINT}) {
    // GLib calls this from the main loop and not inside the signal handler, so GTK may be used in
    // it.
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          quit_app();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  std::vector<guint> watched;
  for (Watch& w : shell.hooks.watches) {
    if (w.fd < 0 || !w.ready) continue;
    // Each source keeps a pointer to the ready function inside shell.hooks.watches, so that list
    // must not change while the loop runs. The watch stays on, and a ready function that leaves
    // its input unread is called again at once.
    watched.push_back(g_unix_fd_add(
        w.fd, G_IO_IN,
        +[](gint, GIOCondition, gpointer ready) -> gboolean {
          invoke_task(*static_cast<std::function<void()>*>(ready));
          return G_SOURCE_CONTINUE;
        },
        &w.ready));
  }
  gtk_main();
  // Cleared first, so that emit() and windows_shown() return early during the shutdown.
  g_running = false;
  // The watches go before the shutdown hook runs, so it may close what they were reading.
  for (guint id : watched) g_source_remove(id);
  if (shell.hooks.shutdown) {
    std::function<void()> task = shell.hooks.shutdown;
    // Run through invoke_task() so that a hook that throws cannot prevent the restart below.
    invoke_task(task);
  }

  if (shell.restart && !shell.executable.empty()) {
    const std::string path = shell.executable.string();
    const std::vector<std::string> args = start_args(shell.options);
    // argv borrows its pointers from path and args, which must stay alive until execv(). The casts
    // satisfy its signature; it does not change the strings.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // On success this does not return: the new program takes over the same process. The lines
    // below run when it failed.
    execv(path.c_str(), argv.data());
    std::fprintf(stderr, "varnholme: restart failed: %s\n", std::strerror(errno));
    return 1;
  }
  // The Shell ends with this function, so the pointer is cleared for anything that still asks
  // later.
  g_shell = nullptr;
  return shell.exit_code;
}

}  // namespace desktop::shell
