#pragma once
// One lock per volume index file, process-wide, shared by every job of the volume whoever started it:
// a job takes it before it resets, writes or rebuilds the index, so two jobs never work on one index
// file at once and a hash run never reads an index a scan is rebuilding.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/scan/cancel.hpp"

namespace desktop {

class VolumeLock {
 public:
  // Waits for the lock of that index file; gives up (nullopt) once the job is cancelled.
  static std::optional<VolumeLock> acquire(const std::filesystem::path& index_path, const core::CancelFlag& cancel);
  // Only when free now.
  static std::optional<VolumeLock> try_acquire(const std::filesystem::path& index_path);

  VolumeLock(VolumeLock&&) noexcept = default;
  VolumeLock& operator=(VolumeLock&&) noexcept = default;
  ~VolumeLock() = default;

 private:
  explicit VolumeLock(std::shared_ptr<std::timed_mutex> m) : mutex_(std::move(m)), lock_(*mutex_, std::adopt_lock) {}
  std::shared_ptr<std::timed_mutex> mutex_;
  std::unique_lock<std::timed_mutex> lock_;
};

}  // namespace desktop
