#pragma once
// One lock per volume index file, shared by every job of the volume whoever started it, in this
// process and in any other on the same data folder: a job takes it before it resets, writes or
// rebuilds the index, so two jobs never work on one index file at once and a hash run never reads an
// index a scan is rebuilding. Inside the process the jobs queue on a mutex; across processes on an
// flock of "{index}.lock" beside the index, which the kernel lets go of however the holder ends, so a
// lock of a process that died never blocks. The lock files are never deleted: a file deleted while
// locked would let a second holder lock a new file of the same name.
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
  // Only when free now, in this process and in every other.
  static std::optional<VolumeLock> try_acquire(const std::filesystem::path& index_path);
  // The lock when no job of this process holds it; then, when a job of another process holds it, this
  // waits for that job to let go, however long it runs (its work cannot be handed over). Otherwise
  // `work` is handed to the holder, which runs it before it lets go, and the answer is nullopt: work on
  // the index that cannot wait for a job is not lost to it.
  // Thread: any; `work` then runs on the holder's thread, with the lock held, and must not take it.
  static std::optional<VolumeLock> try_acquire_or_hand_over(const std::filesystem::path& index_path,
                                                            std::function<void()> work);

  // The file beside the index that the lock is taken on across processes.
  static std::filesystem::path lock_file_path(const std::filesystem::path& index_path);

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
