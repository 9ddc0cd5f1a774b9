#pragma once
// One lock per volume index file, process-wide, shared by every job of the volume whoever started it:
// a job takes it before it resets, writes or rebuilds the index, so two jobs never work on one index
// file at once and a hash run never reads an index a scan is rebuilding.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/scan/cancel.hpp"

namespace desktop {

class VolumeLock {
 public:
  // Waits for the lock of that index file; gives up (nullopt) once the job is cancelled.
  static std::optional<VolumeLock> acquire(const std::filesystem::path& index_path, const core::CancelFlag& cancel);
  // Only when free now.
  static std::optional<VolumeLock> try_acquire(const std::filesystem::path& index_path);
  // The lock when it is free now. Otherwise `work` is handed to the holder, which runs it before it lets
  // go, and the answer is nullopt: work on the index that cannot wait for a job is not lost to it.
  // Thread: any; `work` then runs on the holder's thread, with the lock held, and must not take it.
  static std::optional<VolumeLock> try_acquire_or_hand_over(const std::filesystem::path& index_path,
                                                            std::function<void()> work);

  VolumeLock(VolumeLock&&) noexcept = default;
  VolumeLock& operator=(VolumeLock&& o) noexcept {
    if (this != &o) {
      release();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~VolumeLock() { release(); }

  // Runs the work handed over while the lock was held (and any handed over meanwhile), then lets go.
  // A second call does nothing.
  void release();

  struct Slot;

 private:
  explicit VolumeLock(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

}  // namespace desktop
