#include "desktop/app/app_state.hpp"

#include <system_error>

#include "desktop/commands/draft_commands.hpp"
#include "util/text.hpp"

namespace desktop {

Outcome<std::shared_ptr<AppState>> setup_app_state(App& app) {
  std::error_code ec;
  std::filesystem::create_directories(app.data_dir(), ec);
  if (ec) return std::unexpected(util::io_error_text(ec.value()));
  std::vector<StartNotice> notices;
  auto registry = init_registry(app.data_dir(), &notices);
  if (!registry) return std::unexpected(registry.error());
  auto state = std::make_shared<AppState>(*registry, app.data_dir());
  state->notices = std::move(notices);
  // Each start still checks every draft left approved, and a few such drafts of thousands of items
  // must not hold back the window.
  try {
    state->start_clean_up = std::async(std::launch::async, [s = state.get()] { reconcile_interrupted_applies(*s); });
  } catch (const std::system_error&) {
    reconcile_interrupted_applies(*state);
  }
  app.manage(state);
  return app.state<AppState>();
}

}  // namespace desktop
