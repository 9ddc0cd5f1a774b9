#pragma once
// AppState: the managed state every core command needs: the data layout and the job registry.
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "desktop/app/app.hpp"
#include "desktop/indexes/data_layout.hpp"
#include "desktop/jobs/jobs.hpp"

namespace desktop {

struct AppState {
  AppState(std::filesystem::path registry_path, std::filesystem::path data_dir)
      : layout{std::move(registry_path), std::move(data_dir)} {}

  const DataLayout layout;  // never changes after start-up
  Jobs jobs;
  // What start-up found and the user is told (an unreadable file set aside, a disk taking no writes).
  // Written before the state is shared, only read afterwards.
  std::vector<StartNotice> notices;
  // The index clean-up of applications a previous process cut short, running beside start-up so that
  // no command waits for it. Last member: the state's end waits for it before anything it uses goes.
  std::future<void> start_clean_up;
};

// Start-up's part of the desktop core, on the main thread before any command: creates the data
// directory, runs init_registry, starts the clean-up of cut-short applications on a thread of its own
// and registers AppState. The error text ends start-up.
Outcome<std::shared_ptr<AppState>> setup_app_state(App& app);

}  // namespace desktop
