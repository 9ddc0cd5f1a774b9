#include "desktop/telemetry/sender.hpp"

#include <system_error>
#include <utility>

#include "util/http_client.hpp"

namespace desktop::telemetry {

void post_event(const SenderOptions& options, const std::string& body) {
  if (options.endpoint.empty()) return;
  util::HttpOptions http;
  http.connect_timeout = options.timeout;
  http.request_timeout = options.timeout;
  auto client = util::HttpClient::create(http);
  if (!client) return;
  auto request = util::HttpRequest::post_json(options.endpoint, body);
  request.headers.emplace_back("User-Agent", options.user_agent);
  // The answer and any failure are dropped unread: usage events are never retried or reported.
  (void)client->send(request);
}

EventSender::EventSender(SenderOptions options) : options_(std::move(options)) {}

EventSender::~EventSender() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool EventSender::offer(std::string body) {
  if (options_.endpoint.empty()) return false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.capacity) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] {
          try {
            run();
          } catch (...) {
            // Events offered later wait in the queue until it is full, then are dropped.
          }
        });
      } catch (const std::system_error&) {
        return false;
      }
    }
    queue_.push_back(std::move(body));
  }
  wake_.notify_one();
  return true;
}

void EventSender::run() {
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      post_event(options_, body);
    } catch (...) {
      // A failed post drops its event; the next one is tried all the same.
    }
  }
}

}  // namespace desktop::telemetry
