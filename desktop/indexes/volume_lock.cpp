#include "desktop/indexes/volume_lock.hpp"

#include <fmt/core.h>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

namespace desktop {

struct VolumeLock::Slot {
  std::timed_mutex held;
  std::vector<std::function<void()>> handed_over;  // guarded by slots_mutex()
};

namespace {

// Guards the map and every slot's hand-over list. Handing over and letting go both decide under it,
// so work is never handed to a holder that has already gone.
std::mutex& slots_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<VolumeLock::Slot> slot_for(const std::filesystem::path& index_path) {
  static auto* slots = new std::map<std::filesystem::path, std::shared_ptr<VolumeLock::Slot>>();
  std::lock_guard g(slots_mutex());
  auto& slot = (*slots)[index_path.lexically_normal()];
  if (!slot) slot = std::make_shared<VolumeLock::Slot>();
  return slot;
}

}  // namespace

std::optional<VolumeLock> VolumeLock::acquire(const std::filesystem::path& index_path, const core::CancelFlag& cancel) {
  auto slot = slot_for(index_path);
  // Wait in slices so a cancel is seen while another job still holds the volume.
  while (!slot->held.try_lock_for(std::chrono::milliseconds(core::PauseFlag::wait_slice_ms))) {
    if (cancel.is_cancelled()) return std::nullopt;
  }
  return VolumeLock(std::move(slot));
}

std::optional<VolumeLock> VolumeLock::try_acquire(const std::filesystem::path& index_path) {
  auto slot = slot_for(index_path);
  if (!slot->held.try_lock()) return std::nullopt;
  return VolumeLock(std::move(slot));
}

std::optional<VolumeLock> VolumeLock::try_acquire_or_hand_over(const std::filesystem::path& index_path,
                                                               std::function<void()> work) {
  auto slot = slot_for(index_path);
  std::lock_guard g(slots_mutex());
  if (slot->held.try_lock()) return VolumeLock(std::move(slot));
  slot->handed_over.push_back(std::move(work));
  return std::nullopt;
}

void VolumeLock::release() {
  if (!slot_) return;
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard g(slots_mutex());
      if (slot_->handed_over.empty()) {
        slot_->held.unlock();
        slot_.reset();
        return;
      }
      work.swap(slot_->handed_over);
    }
    for (auto& w : work) {
      try {
        w();
      } catch (const std::exception& e) {
        fmt::print(stderr, "varnholme: work handed over with the volume failed: {}\n", e.what());
      } catch (...) {
        fmt::print(stderr, "varnholme: work handed over with the volume failed\n");
      }
    }
  }
}

}  // namespace desktop
