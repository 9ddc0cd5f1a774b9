#pragma once
// Shared flags through which a job is cancelled and paused. Both are cheap handles: copies share state.
// Thread: any; every call on either flag is safe from any thread at any time.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace core {

// Set once, never reset; a job that needs a fresh flag makes a new one.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  bool is_cancelled() const { return flag_->load(std::memory_order_seq_cst); }
  void cancel() const { flag_->store(true, std::memory_order_seq_cst); }
  // Whether both handles share one flag (not merely one state).
  bool same_as(const CancelFlag& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class PauseFlag {
 public:
  // Long loops wake at least this often while paused, so a cancel without a resume is still seen.
  static constexpr int wait_slice_ms = 200;

  PauseFlag() : state_(std::make_shared<State>()) {}

  void pause() const { set(true); }
  void resume() const { set(false); }
  bool is_paused() const;
  // Returns when the flag is not paused or the cancel flag is set.
  void wait_if_paused(const CancelFlag& cancel) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool paused = false;
  };
  void set(bool paused) const;

  std::shared_ptr<State> state_;
};

}  // namespace core
