/*
 * Drives one scripted check of the loaded page as a small state machine and writes what it saw to
 * a directory. The first finished load runs the probe script, then a navigation to a remote
 * address is tried. Either a refusal or a load that starts elsewhere leads on to the address
 * check, the snapshot, the result file and the closing of the window. All steps share one hook
 * object, and the entry points test its current step so that late or repeated signals do nothing.
 */
#include "desktop/shell/gtk/e2e_hook.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/json.hpp"
#include "desktop/shell/app_config.hpp"
#include "desktop/shell/nav_policy.hpp"

namespace desktop::shell::e2e {

namespace {

using util::json;

// The number of a step is written as timed_out_at_step, so the order is part of the output: 2
// means the refusal had not come.
enum class Step { WaitingForPage, Probing, WaitingForRefusal, Finishing, Done };

struct Hook {
    std::string probe;
    std::string out_dir;
    // Borrowed from the load signal without a reference; null until the first one arrives.
    WebKitWebView* view = nullptr;
    Step step = Step::WaitingForPage;
    json result = json::object();
};

Hook* hook() {
    // The environment is read once, on the first call, and the outcome is kept, null included.
    // Both variables must be set and not empty. The object is not deleted, so callbacks can use it
    // until the process ends.
    static Hook* h = [] {
        const char* probe = std::getenv("VARNHOLME_E2E_PROBE");
        const char* out = std::getenv("VARNHOLME_E2E_OUT");
        if (!probe || !*probe || !out || !*out) return static_cast<Hook*>(nullptr);
        auto* made = new Hook;
        // A file that cannot be opened leaves the probe empty rather than switching the hook off.
        std::ifstream in(probe, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        made->probe = ss.str();
        made->out_dir = out;
        return made;
    }();
    return h;
}

constexpr const char* violation_recorder = R"JS(
window.__e2eViolations = [];
document.addEventListener("securitypolicyviolation", function (e) {
  window.__e2eViolations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample || "" });
});
)JS";

void finish();

void write_result_and_close() {
    Hook* h = hook();
    // Set before the window is closed, so that the timer and signals arriving during the close
    // find the work done.
    h->step = Step::Done;
    // The stream does not create directories: the output directory has to exist.
    std::ofstream out(h->out_dir + "/result.json", std::ios::binary | std::ios::trunc);
    out << util::dump(h->result);
    out.close();
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(h->view));
    // Closing goes through the window's normal close path, which saves the window state.
    if (GTK_IS_WINDOW(top)) gtk_window_close(GTK_WINDOW(top));
}

void finish() {
    Hook* h = hook();
    // A refusal and a foreign load can both be reported; the first one goes on and the second
    // stops here.
    if (h->step == Step::Finishing || h->step == Step::Done) return;
    h->step = Step::Finishing;
    // Asks the page where it is now, after the attempt to leave. The snapshot is requested inside
    // this callback and the file written inside the next, which fixes the order of the results.
    webkit_web_view_evaluate_javascript(
        h->view, "location.href", -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer) {
            Hook* h = hook();
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value) {
                gchar* href = jsc_value_to_string(value);
                h->result["href_after"] = href ? href : "";
                g_free(href);
                g_object_unref(value);
            } else {
                h->result["href_after"] = nullptr;
                g_clear_error(&error);
            }
            webkit_web_view_get_snapshot(
                h->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                +[](GObject* source, GAsyncResult* res, gpointer) {
                    Hook* h = hook();
                    GError* error = nullptr;
                    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
                    const std::string png = h->out_dir + "/window.png";
                    // True when a surface came back and the PNG was written; either failure gives
                    // false and the run still ends normally.
                    h->result["screenshot"] =
                        surface && cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
                    if (surface) cairo_surface_destroy(surface);
                    g_clear_error(&error);
                    write_result_and_close();
                },
                nullptr);
        },
        nullptr);
}

void try_remote_navigation() {
    Hook* h = hook();
    // Changed before the script runs, because a refusal reported during another step is ignored.
    h->step = Step::WaitingForRefusal;
    h->result["remote_target"] = "https://example.invalid/e2e";
    // No callback is given: the outcome arrives through navigation_refused() or load_changed().
    webkit_web_view_evaluate_javascript(h->view, "location.assign('https://example.invalid/e2e'); true", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

bool enabled() { return hook() != nullptr; }

void install(WebKitUserContentManager* content) {
    if (!enabled()) return;
    // Injected at document start so that the listener is in place before the page's own scripts
    // can break the policy.
    WebKitUserScript* script = webkit_user_script_new(violation_recorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The test must end even when the page never loads.
    g_timeout_add_seconds(120, +[](gpointer) -> gboolean {
        Hook* h = hook();
        // An unfinished run with a view writes what it has. Without a view there is no window to
        // close, so the main loop is ended and no result file is written.
        if (h->step != Step::Done && h->view) {
            h->result["timed_out_at_step"] = static_cast<int>(h->step);
            write_result_and_close();
        } else if (!h->view) {
            gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
    }, nullptr);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event) {
    Hook* h = hook();
    if (!h) return;
    h->view = view;
    const char* uri = webkit_web_view_get_uri(view);
    // A load that starts outside the app's origin while a refusal is awaited means the navigation
    // went through; the address is kept as evidence.
    if (event == WEBKIT_LOAD_STARTED && h->step == Step::WaitingForRefusal && uri &&
        !same_origin(uri, app_origin)) {
        h->result["navigated_away_to"] = uri;
        finish();
        return;
    }
    // Later finished loads are ignored, so the probe runs once.
    if (event != WEBKIT_LOAD_FINISHED || h->step != Step::WaitingForPage) return;
    h->step = Step::Probing;
    h->result["page"] = uri ? uri : "";
    // The probe is the body of an async function: it may use await, and what it returns becomes
    // the result.
    webkit_web_view_call_async_javascript_function(
        view, h->probe.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer) {
            Hook* h = hook();
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value) {
                gchar* text = jsc_value_to_json(value, 0);
                // Parsing does not throw; text that is not JSON is stored as null.
                json parsed = json::parse(text ? text : "null", nullptr, false);
                h->result["probe"] = parsed.is_discarded() ? json(nullptr) : parsed;
                g_free(text);
                g_object_unref(value);
            } else {
                h->result["probe_error"] = error ? error->message : "unknown";
                g_clear_error(&error);
            }
            // Reached after a failed probe too, so one run reports on both checks.
            try_remote_navigation();
        },
        nullptr);
}

void navigation_refused(const std::string& uri) {
    Hook* h = hook();
    if (!h || h->step != Step::WaitingForRefusal) return;
    h->result["refused"] = uri;
    finish();
}

}  // namespace desktop::shell::e2e
