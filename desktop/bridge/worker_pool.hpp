#pragma once
// The pool that runs the asynchronous commands off the main thread. It grows when every worker is
// busy (a chat turn may hold one for minutes), so a waiting task never queues behind a long one.
// Tasks must not throw; the pool still catches whatever escapes so a worker never dies.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace desktop {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 64);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets the workers finish the queue, then joins them.
  ~WorkerPool();

  // Queues the task. Answers false when no worker could be started and none is idle; the task is
  // then not queued and the caller answers the failure itself. Thread: any, including a task of this
  // pool.
  bool submit(std::function<void()> task);

  // The process-wide pool of the dispatcher; never destroyed, its workers end with the process.
  static WorkerPool& shared();
  // The process-wide pool of the work that waits on the model server (chat turns, its status probe),
  // kept apart and small: a stuck or slow server can fill only this one, never the pool that answers
  // the index queries. Beyond kModelServerThreads busy workers, tasks wait in its queue.
  static WorkerPool& model_server();
  static constexpr std::size_t kModelServerThreads = 8;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable all_done_;
};

}  // namespace desktop
