/*
 * Runs queued tasks on detached threads, with the queue and counters shared under mutex_. submit
 * adds a worker when the idle ones are spoken for, and work takes tasks in order until stopping_
 * is set and the queue is empty. Detached threads cannot be joined, so the destructor waits for
 * threads_ to reach zero.
 */
#include "desktop/bridge/worker_pool.hpp"

#include <system_error>
#include <thread>

namespace desktop {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

WorkerPool& WorkerPool::model_server() {
  static WorkerPool* pool = new WorkerPool(kModelServerThreads);
  return *pool;
}

bool WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // Every queued task needs a worker of its own to start at once.
  const bool need_thread = idle_ <= queue_.size() && threads_ < max_threads_;
  // With one idle worker and one task already queued, 1 <= 1 starts another thread.
  if (need_thread) {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      if (threads_ == 0) return false;
    }
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;  // stopping with nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    // Destroys the captures while unlocked: a destructor among them may call submit, which takes
    // mutex_.
    task = nullptr;
    lock.lock();
  }
  --threads_;
  // Notified under the lock, so the destructor cannot destroy all_done_ during this call.
  all_done_.notify_all();
}

}  // namespace desktop
