#pragma once
// AppState: the managed state every core command needs: the data layout and the job registry.
#include <filesystem>
#include <memory>

#include "desktop/app/app.hpp"
#include "desktop/indexes/data_layout.hpp"
#include "desktop/jobs/jobs.hpp"

namespace desktop {

struct AppState {
  AppState(std::filesystem::path registry_path, std::filesystem::path data_dir)
      : layout{std::move(registry_path), std::move(data_dir)} {}

  const DataLayout layout;  // never changes after start-up
  Jobs jobs;
};

// Start-up's part of the desktop core, on the main thread before any command: creates the data
// directory, runs init_registry and registers AppState. The error text ends start-up.
Outcome<std::shared_ptr<AppState>> setup_app_state(App& app);

}  // namespace desktop
