#include "desktop/app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/app/quit.hpp"
#include "desktop/app/single_instance.hpp"
#include "desktop/assistant/assistant_commands.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/telemetry/telemetry.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace desktop {

namespace {

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "varnholme: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// Start-up builds the context on a thread of its own with an 8 MiB stack, whatever the main thread's
// limit; anything thrown there ends the process with status 101, the exit status of a failed start.
shell::Context build_context_on_thread() {
  struct Out {
    std::optional<shell::Context> context;
  } out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        try {
          static_cast<Out*>(p)->context = shell::build_context();
        } catch (...) {
        }
        return nullptr;
      },
      &out);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!out.context) {
    std::fprintf(stderr, "varnholme: the generated context panicked during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*out.context);
}

// What the heartbeat asks the window shell.
telemetry::HeartbeatHost heartbeat_host() {
  telemetry::HeartbeatHost host;
  host.primary_monitor = []() -> std::optional<telemetry::MonitorInfo> {
    const auto m = shell::primary_monitor();
    if (!m) return std::nullopt;
    return telemetry::MonitorInfo{m->physical_width, m->physical_height, m->scale};
  };
  host.windows = [] {
    std::vector<telemetry::WindowView> out;
    for (const auto& w : shell::windows_shown()) out.push_back({w.visible, w.minimized});
    return out;
  };
  return host;
}

std::expected<void, std::string> setup_app(App& app, const shell::Context& context) {
  const std::filesystem::path dir = shell::app_data_dir(context);
  if (dir.empty()) return std::unexpected("app_data_dir: no home directory");
  // The index lists every file name of the user's folders: what the app keeps is the user's alone.
  if (auto made = util::make_private_dir(dir); !made) {
    // A folder that is there but cannot be changed (a read-only disk) is still read: the registry
    // opens for reading and start-up tells the user.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(made.error());
    std::fprintf(stderr, "varnholme: data folder %s: %s\n", dir.c_str(), made.error().c_str());
  }
  util::tighten_tree(dir);
  for (const auto& own : {shell::app_config_dir(context), shell::app_cache_dir(context)}) {
    // A failure here is met again, and reported, by whoever writes there first.
    if (auto made = util::make_private_dir(own); made) util::tighten_tree(own);
  }
  app.set_data_dir(dir);
  auto usage = telemetry::Telemetry::create(dir);
  // The registry, the legacy archive and AppState, before any command can arrive.
  if (auto state = setup_app_state(app); !state) return std::unexpected(state.error());
  // The heartbeat holds its own reference; it does not need the managed state.
  telemetry::spawn_heartbeat(usage, heartbeat_host());
  app.manage(usage);
  assistant::manage_assistant_state(app);
  // The fit runs after the hook has returned, as a task of the main loop.
  shell::queue_on_main([] { shell::fit_main_window(); });
  return {};
}

// How long a second start asks the running app to present its window: it may still be starting (its
// setup checks the registry) or be ending (its jobs stop first).
constexpr auto kHandOverPatience = std::chrono::seconds(15);

// The one app on the data folder. A folder that cannot be made is left to the setup hook, which
// reports it as it always has.
SingleInstance claim_data_folder(const shell::Context& context) {
  const std::filesystem::path dir = shell::app_data_dir(context);
  std::error_code ec;
  if (!dir.empty()) (void)util::make_private_dir(dir);  // its failure is the setup hook's to report
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return SingleInstance::unclaimed();
  // Where start-up keeps the data (a link at the folder is followed there): two starts through one
  // link meet at the folder it names.
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  return SingleInstance::claim(ec ? dir : real, kHandOverPatience);
}

}  // namespace

int run(int argc, const char* const* argv) {
  const shell::Context context = build_context_on_thread();
  // Before the window: a second start shows nothing of its own.
  SingleInstance instance = claim_data_folder(context);
  switch (instance.role()) {
    case SingleInstance::Role::HandedOver:
      std::fprintf(stderr,
                   "varnholme: Varnholme already runs on this data folder; its window is brought to the front\n");
      return 0;
    case SingleInstance::Role::NoAnswer:
      std::fprintf(stderr, "varnholme: %s\n", instance.detail().c_str());
      return 1;
    case SingleInstance::Role::Unguarded:
      if (!instance.detail().empty())
        std::fprintf(stderr, "varnholme: a second start on this data folder is not kept out: %s\n",
                     instance.detail().c_str());
      break;
    case SingleInstance::Role::First:
      if (!instance.detail().empty())
        std::fprintf(stderr, "varnholme: a second start on this data folder cannot hand over: %s\n",
                     instance.detail().c_str());
      break;
  }
  App app;
  app.set_emitter([](const std::string& name, const std::string& payload) { return shell::emit(name, payload); });
  shell::Hooks hooks;
  hooks.setup = [&app, &context] { return setup_app(app, context); };
  hooks.dispatch = [&app](const std::string& command, const std::string& args, shell::Reply reply) {
    dispatch(app, command, args, [reply = std::move(reply)](Outcome<std::string> answer) {
      if (answer)
        reply(true, std::move(*answer));
      else
        reply(false, std::move(answer.error()));
    });
  };
  hooks.watches.push_back({instance.listener(), [&instance] {
                             instance.answer_waiting([] {
                               std::fprintf(stderr,
                                            "varnholme: another start on this data folder: the window "
                                            "is brought to the front\n");
                               shell::present_main_window();
                             });
                           }});
  hooks.shutdown = [&app, &instance] {
    // A start from now on waits for this process to end, and then starts itself.
    instance.stop_listening();
    // Jobs and turns end before the state they write into: past the bound they are left to the
    // process's end, which is said.
    if (!end_app_work(app))
      std::fprintf(stderr, "varnholme: quit after %lld s while work still ran\n",
                   static_cast<long long>(kQuitWaitLimit.count()));
    // Closing the cached read connection folds its -wal file back, so no -wal or -shm is left behind.
    close_query_cache();
  };
  auto status = shell::run(context, std::move(hooks), shell::parse_start_args(argc, argv));
  if (!status) panic("error while running Varnholme: " + status.error());
  return *status;
}

}  // namespace desktop
