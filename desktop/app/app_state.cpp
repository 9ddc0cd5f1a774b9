#include "desktop/app/app_state.hpp"

#include <future>
#include <system_error>

#include "desktop/commands/draft_commands.hpp"
#include "util/text.hpp"

namespace desktop {

Outcome<std::shared_ptr<AppState>> setup_app_state(App& app) {
  std::error_code ec;
  std::filesystem::create_directories(app.data_dir(), ec);
  if (ec) return std::unexpected(util::io_error_text(ec.value()));
  // Databases are opened only through paths without links: a data folder reached through one (a
  // linked home or share folder) is named by where it is.
  auto real = std::filesystem::canonical(app.data_dir(), ec);
  if (ec) return std::unexpected(util::io_error_text(ec.value()));
  app.set_data_dir(std::move(real));
  std::vector<StartNotice> notices;
  auto registry = init_registry(app.data_dir(), &notices);
  if (!registry) return std::unexpected(registry.error());
  auto state = std::make_shared<AppState>(*registry, app.data_dir());
  state->notices = std::move(notices);
  // Each start still checks every draft left approved, and a few such drafts of thousands of items
  // must not hold back the window. The indexes that may owe something are held before any command can
  // come (reads wait, jobs wait for the volume), by the clean-up's own thread, which lets them go.
  try {
    std::promise<void> held;
    std::future<void> holding = held.get_future();
    state->start_clean_up = std::async(std::launch::async, [s = state.get(), held = std::move(held)]() mutable {
      StartHold hold = hold_indexes_for_start(*s);
      held.set_value();
      reconcile_interrupted_applies(*s, std::move(hold));
    });
    holding.wait();
  } catch (const std::system_error&) {
    reconcile_interrupted_applies(*state, hold_indexes_for_start(*state));
  }
  app.manage(state);
  return app.state<AppState>();
}

}  // namespace desktop
