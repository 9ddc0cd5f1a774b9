#pragma once
// Work on the files of a run done by worker threads while the run's own thread (which alone touches the
// database) takes the results in order. Handing work over takes no lock: the workers claim tasks with an
// atomic counter, and each task's state is one atomic that the owner sleeps on when it must wait.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace core::hash {

// A worker reads and hashes files for a run that nobody waits on from moment to moment, beside a window
// whose answers someone does: it yields the processor to the process's other threads (a few steps of
// nice). Only the calling thread is changed.
inline void yield_to_answers() {
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(now + 5, 19));
}

// Reading slots shared by consecutive task lists: a list's workers wait for a slot, so the next list's
// workers start one by one as those of the list before run out of tasks, and no more than the slots read
// at once. A run's parts then keep every worker busy across the end of a part.
class ReaderSlots {
 public:
  explicit ReaderSlots(unsigned n) : free_(n) {}
  // false once `stop` is set before a slot came free.
  bool acquire(const std::atomic<bool>& stop) {
    while (!free_.try_acquire_for(std::chrono::milliseconds(10)))
      if (stop.load(std::memory_order_relaxed)) return false;
    return true;
  }
  void release() { free_.release(); }

 private:
  std::counting_semaphore<> free_;
};

// Tasks [0, n) run by `workers` threads in ascending order, as far ahead as they get; the thread that
// made the object takes them in order with `ensure`, running a task itself when no worker has claimed it
// yet (so with no workers it runs every task itself, one by one).
// work(i, stop): must not throw, and should give up early once `stop` is set (the tasks are going away).
// Thread: construct, ensure and destroy on one thread; work runs on any.
class OrderedTasks {
 public:
  using Work = std::function<void(std::size_t, const std::atomic<bool>&)>;

  // With `slots`, each worker holds one of them while it works.
  OrderedTasks(std::size_t n, unsigned workers, Work work, ReaderSlots* slots = nullptr)
      : n_(n), state_(std::make_unique<std::atomic<unsigned char>[]>(n)), work_(std::move(work)) {
    for (unsigned i = 0; i < workers && i < n; ++i) {
      try {
        threads_.emplace_back([this, slots] {
          yield_to_answers();
          if (slots && !slots->acquire(stop_)) return;
          run_worker();
          if (slots) slots->release();
        });
      } catch (...) {
        break;  // fewer workers; with none at all the owner runs every task
      }
    }
  }

  ~OrderedTasks() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

  OrderedTasks(const OrderedTasks&) = delete;
  OrderedTasks& operator=(const OrderedTasks&) = delete;

  // Returns once task i is done.
  void ensure(std::size_t i) {
    auto& state = state_[i];
    if (claim(i)) {
      work_(i, stop_);
      state.store(done, std::memory_order_release);
      return;
    }
    for (auto s = state.load(std::memory_order_acquire); s != done; s = state.load(std::memory_order_acquire))
      state.wait(s, std::memory_order_acquire);
  }

 private:
  static constexpr unsigned char free = 0, claimed = 1, done = 2;

  bool claim(std::size_t i) {
    unsigned char expected = free;
    return state_[i].load(std::memory_order_relaxed) == free && state_[i].compare_exchange_strong(expected, claimed);
  }

  void run_worker() {
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= n_) return;
      if (!claim(i)) continue;  // the owner took it
      work_(i, stop_);
      state_[i].store(done, std::memory_order_release);
      state_[i].notify_all();
    }
  }

  std::size_t n_;
  std::unique_ptr<std::atomic<unsigned char>[]> state_;
  Work work_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};
};

// Calls fn(k) for every k in [0, n) on `workers` threads, one k at a time (so a k should stand for a
// batch of small work), while the thread that made it goes on with other work; join (or the destructor) waits for the
// end. With no workers, everything runs on the calling thread before the constructor returns. fn must not throw.
class BackgroundLoop {
 public:
  template <class Fn>
  BackgroundLoop(std::size_t n, unsigned workers, Fn fn) {
    body_ = [this, n, fn] {
      for (std::size_t k = next_.fetch_add(1); k < n; k = next_.fetch_add(1)) fn(k);
    };
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] {
          yield_to_answers();
          body_();
        });
      } catch (...) {
        break;
      }
    }
    if (threads_.empty()) body_();
  }

  ~BackgroundLoop() { join(); }

  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // The calling thread takes its share of what is left.
  void help() { body_(); }

  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<std::size_t> next_{0};
  std::function<void()> body_;
  std::vector<std::thread> threads_;
};

}  // namespace core::hash
