// Faults of our own code, made on purpose where the window runs its code: in a GLib main-loop
// callback, in a GObject signal handler, and through JavaScriptCore's API as the window's bridge
// calls it. scripts/sanitize builds
// this with the sanitizer in use and fails unless each fault is reported under the suppressions it
// runs the suite with: a suppression that matches any frame of a library (GLib is on the stack of all
// the window's main-thread work) instead of that library's own functions would hide them.
//   hidden_faults lock-order | bad-unlock | signal-lock-order   (TSan)
//   hidden_faults leak-in-idle | leak-in-signal | leak-through-jsc (LSan)
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include <gio/gio.h>
#include <glib.h>
#include <jsc/jsc.h>

namespace {

std::mutex first, second;
pthread_mutex_t never_locked = PTHREAD_MUTEX_INITIALIZER;
void* volatile kept;

// Both orders on one thread are enough for TSan's lock-order graph.
__attribute__((noinline)) void take_both_orders() {
  {
    std::lock_guard a(first);
    std::lock_guard b(second);
  }
  {
    std::lock_guard b(second);
    std::lock_guard a(first);
  }
}

gboolean lock_order_in_idle(gpointer loop) {
  take_both_orders();
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean bad_unlock_in_idle(gpointer loop) {
  pthread_mutex_unlock(&never_locked);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void on_cancelled(GCancellable*, gpointer) { take_both_orders(); }

void run_in_idle(GSourceFunc fn) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(fn, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

__attribute__((noinline)) void lose_memory() {
  char* lost = new char[77];
  std::memset(lost, 1, 77);
  kept = lost;
  kept = nullptr;
}

gboolean leak_in_idle(gpointer loop) {
  lose_memory();
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// The text jsc_value_to_string answers is ours to g_free; here it is dropped.
__attribute__((noinline)) void lose_jsc_text(JSCContext* context) {
  JSCValue* value = jsc_value_new_string(context, "lost");
  kept = jsc_value_to_string(value);
  kept = nullptr;
  g_object_unref(value);
}

void leak_through_jsc() {
  JSCContext* context = jsc_context_new();
  lose_jsc_text(context);
  g_object_unref(context);
}

void cancel_calling(GCallback handler) {
  GCancellable* c = g_cancellable_new();
  g_signal_connect(c, "cancelled", handler, nullptr);
  g_cancellable_cancel(c);
  g_object_unref(c);
}

}  // namespace

int main(int argc, char** argv) {
  const char* fault = argc > 1 ? argv[1] : "";
  if (std::strcmp(fault, "lock-order") == 0) {
    run_in_idle(lock_order_in_idle);
  } else if (std::strcmp(fault, "bad-unlock") == 0) {
    run_in_idle(bad_unlock_in_idle);
  } else if (std::strcmp(fault, "signal-lock-order") == 0) {
    cancel_calling(G_CALLBACK(on_cancelled));
  } else if (std::strcmp(fault, "leak-in-idle") == 0) {
    run_in_idle(leak_in_idle);
  } else if (std::strcmp(fault, "leak-in-signal") == 0) {
    cancel_calling(G_CALLBACK(lose_memory));
  } else if (std::strcmp(fault, "leak-through-jsc") == 0) {
    leak_through_jsc();
  } else {
    std::fprintf(
        stderr,
        "usage: hidden_faults lock-order|bad-unlock|signal-lock-order|leak-in-idle|leak-in-signal|leak-through-jsc\n");
    return 2;
  }
  return 0;
}
