#pragma once
// Delivery of usage events: one sender thread behind a small bounded queue. A slow or unreachable
// analytics server then costs one waiting thread, never one per event. No retry, no batching:
// an event that cannot be queued or posted is dropped, and nobody is told.
//
// Thread: offer() may be called from any thread and never waits on the network; the sender thread
// is started by the first offer and lives until the EventSender is destroyed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace desktop::telemetry {

struct SenderOptions {
  std::string endpoint;  // empty: nothing is ever sent, no connection is ever made
  std::string user_agent;
  std::chrono::milliseconds timeout{5000};  // bounds one post, connection included
  std::size_t capacity = 16;                // events waiting at most; later ones are dropped
};

// Posts one compact JSON body to the endpoint and waits for the answer or the time-out; the answer
// is not read. Blocks the calling thread. Does nothing when the endpoint is empty.
void post_event(const SenderOptions& options, const std::string& body);

class EventSender {
 public:
  explicit EventSender(SenderOptions options);
  // Drops what is still queued and waits for a post under way (at most one time-out).
  ~EventSender();
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  const SenderOptions& options() const { return options_; }

  // Queues the body; false when it was dropped (no endpoint, queue full, no thread could be started).
  bool offer(std::string body);

 private:
  void run();

  const SenderOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace desktop::telemetry
