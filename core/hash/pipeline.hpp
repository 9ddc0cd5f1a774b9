#pragma once
// Work on the files of a run done by worker threads a bounded window ahead of the run's own thread,
// which fills the items in (it alone touches the database) and takes the results in order. Handing an
// item over takes no lock: the workers claim items with an atomic counter and mark them done with an
// atomic flag; a lock is taken only to sleep when there is nothing to do.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace core::hash {

// T: default-constructible, with `std::atomic<bool> done` and `clear()` (which resets `done`).
// Work: callable as work(T&, std::size_t index, const std::atomic<bool>& stop); it must not throw, and
// should give up early once `stop` is set (the pipeline is going away).
template <class T, class Work>
class Pipeline {
 public:
  Pipeline(std::size_t window, unsigned workers, Work& work) : slots_(std::max<std::size_t>(window, 1)), work_(work) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { run_worker(); });
      } catch (...) {
        break;  // fewer workers; with none at all the run's thread does every item itself
      }
    }
  }

  ~Pipeline() {
    {
      std::lock_guard lock(mu_);
      stop_.store(true);
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Before taking item i of n: fills items ahead (fill(k, T&) for each new k) once half the window is
  // used up, handing them over in small steps so the workers start at once.
  template <class Fill>
  void feed(std::size_t i, std::size_t n, Fill&& fill) {
    const std::size_t window = slots_.size();
    const std::size_t target = std::min(n, i + window);
    std::size_t have = submitted_.load(std::memory_order_relaxed);
    if (have > i && (have >= target || have - i > window / 2)) return;
    while (have < target) {
      std::size_t upto = std::min(target, have + 32);
      for (std::size_t k = have; k < upto; ++k) fill(k, slot(k));
      publish(upto);
      have = upto;
    }
  }

  // Waits until item `index` is done.
  T& wait(std::size_t index) {
    T& item = slot(index);
    if (threads_.empty() && !item.done.load(std::memory_order_acquire)) {
      next_.fetch_add(1);
      work_(item, index, stop_);
      item.done.store(true, std::memory_order_release);
    }
    while (!item.done.load(std::memory_order_acquire)) item.done.wait(false, std::memory_order_acquire);
    return item;
  }

  // Frees item `index`'s slot for reuse; no worker touches it until it is filled and handed over again.
  void release(std::size_t index) { slot(index).clear(); }

 private:
  T& slot(std::size_t index) { return slots_[index % slots_.size()]; }

  // Makes items [submitted, upto) available to the workers.
  void publish(std::size_t upto) {
    submitted_.store(upto);  // sequentially consistent: ordered before the read of idle_ below
    if (idle_.load() > 0) {
      // One sleeper per hand-over: a few items rarely need more, and waking every worker each time
      // made them queue up for this lock. Each further hand-over wakes one more while any sleep.
      std::lock_guard lock(mu_);  // pairs with the sleeper's check under the same lock
      work_cv_.notify_one();
    }
  }

  // The next unclaimed item, or nothing when all handed-over items are claimed.
  std::optional<std::size_t> claim() {
    std::size_t index = next_.load();
    while (index < submitted_.load(std::memory_order_acquire)) {
      if (next_.compare_exchange_weak(index, index + 1)) return index;
    }
    return std::nullopt;
  }

  void run_worker() {
    try {
      for (;;) {
        if (stop_.load()) return;
        auto index = claim();
        if (!index) {
          std::unique_lock lock(mu_);
          ++idle_;
          work_cv_.wait(lock, [&] { return stop_.load() || next_.load() < submitted_.load(); });
          --idle_;
          continue;
        }
        T& item = slot(*index);
        work_(item, *index, stop_);
        item.done.store(true, std::memory_order_release);
        item.done.notify_one();
      }
    } catch (...) {
      // Only the locking could throw here, and std::mutex does not on this platform; nothing may
      // escape a thread.
    }
  }

  std::vector<T> slots_;
  Work& work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> submitted_{0};  // items [0, submitted_) are filled in
  std::atomic<std::size_t> next_{0};       // the next item nobody has claimed yet
  std::atomic<std::size_t> idle_{0};       // workers asleep for want of items
};

// Calls fn(k) for every k in [0, n) on `workers` threads, in small chunks, while the thread that made
// it goes on with other work; join (or the destructor) waits for the end. With no workers, everything
// runs on the calling thread before the constructor returns. fn must not throw.
class BackgroundLoop {
 public:
  template <class Fn>
  BackgroundLoop(std::size_t n, unsigned workers, Fn fn) {
    auto body = [this, n, fn] {
      constexpr std::size_t chunk = 64;
      for (;;) {
        const std::size_t begin = next_.fetch_add(chunk);
        if (begin >= n) return;
        const std::size_t end = std::min(n, begin + chunk);
        for (std::size_t k = begin; k < end; ++k) fn(k);
      }
    };
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back(body);
      } catch (...) {
        break;
      }
    }
    if (threads_.empty()) body();
  }

  ~BackgroundLoop() { join(); }

  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace core::hash
