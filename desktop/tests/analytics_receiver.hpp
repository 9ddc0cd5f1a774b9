/*
 * One background thread does all the network work: run() polls the listening socket together with
 * a stop pipe and passes each accepted connection to serve(), which reads one POST and appends it
 * to posted_. Test threads look at the results through posted() and the waiting methods, with mu_
 * guarding the list and cv_ signalling both new connections and new posts. Connections are served
 * one after another, so a client that stalls in the middle of a request holds up those behind it.
 * The destructor stops the thread before it closes any descriptor.
 */
#pragma once
// A loopback analytics server for the telemetry tests. It records every POST it gets (path,
// headers, body) and answers 200, or, when told to stay silent, accepts connections and never
// answers them. It counts every connection it accepts, so a test can tell "nothing arrived".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/text.hpp"

namespace desktest {

struct Posted {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names are compared without regard to ASCII case, and the first match wins when a name
  // is repeated.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (util::ascii_iequals(n, name)) return v;
    return std::nullopt;
  }
};

class AnalyticsReceiver {
 public:
  enum class Mode { Answer, Silent };

  explicit AnalyticsReceiver(Mode mode = Mode::Answer) : mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes the kernel choose a free one; getsockname reads it back
    // below. Tests running side by side therefore do not fight over a port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("analytics receiver: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("analytics receiver: pipe");
    // Started last, because run() uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { run(); });
  }

  // The byte in the pipe wakes the poll in run(), which has no time-out. The join must come before
  // the closes, since until then the thread may still use the descriptors and add to held_.
  ~AnalyticsReceiver() {
    char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

  std::vector<Posted> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

  // Waits until at least n posts have arrived (the guard only ends a broken test) and answers them all.
  std::vector<Posted> wait_for(std::size_t n) const {
    std::unique_lock lock(mu_);
    // On a time-out the posts that did arrive are returned, possibly fewer than n, so callers have
    // to check the size.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return posted_.size() >= n; });
    return posted_;
  }

  void wait_for_connections(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return connections_.load() >= n; });
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      // The stop pipe is looked at first, so connections still waiting in the backlog do not delay
      // the end.
      if (fds[0].revents) return;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      {
        // The counter is atomic, yet it is raised under the lock: otherwise a waiter could test
        // its condition, miss the change and then sleep through the notification.
        std::lock_guard lock(mu_);
        ++connections_;
      }
      cv_.notify_all();
      if (mode_ == Mode::Silent) {
        // Kept open until the destructor, so that the client waits for an answer instead of seeing
        // the connection close.
        held_.push_back(conn);
        continue;
      }
      serve(conn);
      ::close(conn);
    }
  }

  void serve(int conn) {
    std::string in;
    char buf[8192];
    std::size_t head_end;
    // The head may arrive in several pieces, and the last piece may already hold the start of the
    // body.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Posted p;
    const std::string head = in.substr(0, head_end);
    const std::size_t first_end = head.find("\r\n");
    const std::string request_line = head.substr(0, first_end);
    const std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    // Other methods are closed without an answer and are not recorded, though the connection has
    // been counted.
    if (request_line.substr(0, sp1) != "POST") return;
    // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so this takes two characters from 5: "/a".
    p.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    for (std::size_t pos = first_end + 2; pos < head.size();) {
      std::size_t end = head.find("\r\n", pos);
      // The last header has no line break of its own, because head was cut before the blank line.
      // pos then passes the end of head and the loop stops.
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value(util::trim_ws(line.substr(colon + 1)));
      if (util::ascii_iequals(name, "content-length")) length = std::strtoul(value.c_str(), nullptr, 10);
      p.headers.emplace_back(std::move(name), std::move(value));
      pos = end + 2;
    }
    // Skips the four characters of the blank line and keeps the body bytes that came with the
    // head.
    std::string body = in.substr(head_end + 4);
    while (body.size() < length) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<std::size_t>(n));
    }
    p.body = body.substr(0, length);
    // sizeof counts the terminating NUL, which is why the send takes one byte less.
    static constexpr char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::send(conn, answer, sizeof answer - 1, MSG_NOSIGNAL);
    {
      // The post is recorded after the answer is sent, so a client can hold its 200 before
      // posted() shows the entry. A test that needs the entry should use wait_for().
      std::lock_guard lock(mu_);
      posted_.push_back(std::move(p));
    }
    cv_.notify_all();
  }

  const Mode mode_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  // Touched by the server thread alone until the join, and by the destructor after it, so it needs
  // no lock.
  std::vector<int> held_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<int> connections_{0};
  std::vector<Posted> posted_;
};

}  // namespace desktest
