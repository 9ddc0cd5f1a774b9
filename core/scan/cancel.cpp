/*
 * Implements the waiting side of a job's pause: set changes the shared state under its mutex and
 * wakes all waiters, which then recheck pause and cancel.
 */
#include "core/scan/cancel.hpp"

#include <chrono>

namespace core {

void PauseFlag::set(bool paused) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->paused = paused;
  }
  state_->cv.notify_all();
}

bool PauseFlag::is_paused() const {
  std::lock_guard lock(state_->mutex);
  return state_->paused;
}

void PauseFlag::wait_if_paused(const CancelFlag& cancel) const {
  std::unique_lock lock(state_->mutex);
  while (state_->paused && !cancel.is_cancelled()) state_->cv.wait_for(lock, std::chrono::milliseconds(wait_slice_ms));
}

}  // namespace core
