#include "desktop/indexes/volume_lock.hpp"

#include <chrono>
#include <map>

namespace desktop {

namespace {
std::shared_ptr<std::timed_mutex> lock_for(const std::filesystem::path& index_path) {
  static std::mutex* guard = new std::mutex();
  static auto* locks = new std::map<std::filesystem::path, std::shared_ptr<std::timed_mutex>>();
  std::lock_guard g(*guard);
  auto& slot = (*locks)[index_path.lexically_normal()];
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  return slot;
}
}  // namespace

std::optional<VolumeLock> VolumeLock::acquire(const std::filesystem::path& index_path, const core::CancelFlag& cancel) {
  auto m = lock_for(index_path);
  // Wait in slices so a cancel is seen while another job still holds the volume.
  while (!m->try_lock_for(std::chrono::milliseconds(core::PauseFlag::wait_slice_ms))) {
    if (cancel.is_cancelled()) return std::nullopt;
  }
  return VolumeLock(std::move(m));
}

std::optional<VolumeLock> VolumeLock::try_acquire(const std::filesystem::path& index_path) {
  auto m = lock_for(index_path);
  if (!m->try_lock()) return std::nullopt;
  return VolumeLock(std::move(m));
}

}  // namespace desktop
