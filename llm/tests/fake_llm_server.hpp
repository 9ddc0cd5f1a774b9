#pragma once
// A loopback stand-in for an OpenAI-compatible server, driven by a script per request. It records
// each request (method, path, headers, raw body) before answering, so a test can read them once its
// call has returned.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake {

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return std::nullopt;
  }
};

struct Step {
  enum class Kind { Send, Pause, StallUntilClosed, Call, TrickleUntilClosed };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds pause{0};
  std::function<void()> call;         // Call: runs on the server's thread before the next step
  std::function<std::string()> make;  // Send: when set, makes the bytes at the moment they are sent
};
using Script = std::vector<Step>;

inline Step send(std::string bytes) { return Step{Step::Kind::Send, std::move(bytes), {}, {}, {}}; }
inline Step pause(std::chrono::milliseconds ms) { return Step{Step::Kind::Pause, {}, ms, {}, {}}; }
inline Step stall() { return Step{Step::Kind::StallUntilClosed, {}, {}, {}, {}}; }
// Sends `bytes` every `every` until the client closes its end, then runs `on_closed` on the server's
// thread: a server that keeps a stream alive with a byte now and then.
inline Step trickle(std::string bytes, std::chrono::milliseconds every, std::function<void()> on_closed) {
  return Step{Step::Kind::TrickleUntilClosed, std::move(bytes), every, std::move(on_closed), {}};
}
// Lets a test act while a request is being answered (e.g. cancel the turn that sent it).
inline Step call(std::function<void()> fn) { return Step{Step::Kind::Call, {}, {}, std::move(fn), {}}; }
// An answer that depends on what happened before the request came (ids made by earlier tools).
inline Step send_made(std::function<std::string()> make) { return Step{Step::Kind::Send, {}, {}, {}, std::move(make)}; }

inline std::string head(int status, std::string_view reason, std::string_view extra_headers) {
  return std::string("HTTP/1.1 ") + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(extra_headers) + "Connection: close\r\n\r\n";
}

// A whole answer with a Content-Length.
inline Script plain(int status, std::string_view reason, std::string body,
                    std::string_view content_type = "application/json") {
  std::string h =
      "Content-Type: " + std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return {send(head(status, reason, h) + body)};
}

// A server-sent event body that ends when the connection closes; each piece is written separately.
inline Script sse(const std::vector<std::string>& pieces) {
  Script s{send(head(200, "OK", "Content-Type: text/event-stream\r\n"))};
  for (const auto& p : pieces) s.push_back(send(p));
  return s;
}

inline std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// The same in chunked transfer encoding; without the last chunk the body ends abruptly.
inline Script sse_chunked(const std::vector<std::string>& pieces, bool complete) {
  Script s{send(head(200, "OK", "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"))};
  for (const auto& p : pieces) s.push_back(send(chunk(p)));
  if (complete) s.push_back(send("0\r\n\r\n"));
  return s;
}

// ---- whole model answers, for scripted conversations ----

// One tool call the model asks for; `arguments` is the raw text the model sent (it may be broken).
struct ToolCallSpec {
  ToolCallSpec(std::string n, std::string args = "{}") : name(std::move(n)), arguments(std::move(args)) {}
  std::string name;
  std::string arguments;
};

struct ModelAnswer {
  ModelAnswer(std::string text = "", std::vector<ToolCallSpec> tool_calls = {}, std::string thinking = "")
      : content(std::move(text)), calls(std::move(tool_calls)), reasoning(std::move(thinking)) {}
  std::string content;
  std::vector<ToolCallSpec> calls;
  std::string reasoning;
};

inline nlohmann::json wire_calls(const std::vector<ToolCallSpec>& calls, bool streamed) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    nlohmann::json c = {{"id", "call_" + std::to_string(i)},
                        {"type", "function"},
                        {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}};
    if (streamed) c["index"] = i;
    out.push_back(std::move(c));
  }
  return out;
}

// A plain chat completion answer.
inline Script completion(const ModelAnswer& a) {
  nlohmann::json message = {{"role", "assistant"}, {"content", a.content}};
  if (!a.calls.empty()) message["tool_calls"] = wire_calls(a.calls, false);
  if (!a.reasoning.empty()) message["reasoning_content"] = a.reasoning;
  nlohmann::json body = {{"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}}}};
  return plain(200, "OK", body.dump());
}

// The same answer as server-sent events: reasoning, the text in two pieces, the calls, [DONE].
inline Script streamed(const ModelAnswer& a) {
  auto event = [](const nlohmann::json& delta) {
    return "data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n";
  };
  std::vector<std::string> pieces;
  if (!a.reasoning.empty()) pieces.push_back(event({{"reasoning_content", a.reasoning}}));
  std::size_t half = a.content.size() / 2;
  while (half > 0 && (static_cast<unsigned char>(a.content[half]) & 0xC0) == 0x80) --half;  // not inside a character
  if (!a.content.empty()) {
    pieces.push_back(event({{"role", "assistant"}, {"content", a.content.substr(0, half)}}));
    pieces.push_back(event({{"content", a.content.substr(half)}}));
  }
  if (!a.calls.empty()) pieces.push_back(event({{"tool_calls", wire_calls(a.calls, true)}}));
  pieces.push_back("data: [DONE]\n\n");
  return sse(pieces);
}

// A script whose bytes are made when the request comes (its Send steps joined).
inline Script made(std::function<Script()> make) {
  return {send_made([make = std::move(make)] {
    std::string all;
    for (const auto& step : make()) all += step.bytes;
    return all;
  })};
}

// Runs `first` before answering with `script`.
inline Script after(std::function<void()> first, Script script) {
  script.insert(script.begin(), call(std::move(first)));
  return script;
}

// A loopback port where nothing listens.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Server {
 public:
  // Any address of 127.0.0.0/8; the client takes every one but 127.0.0.1 for a remote endpoint.
  explicit Server(std::string address = "127.0.0.1") : address_(std::move(address)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
      throw std::runtime_error("fake server: loopback addresses only");
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("fake server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe");
    thread_ = std::thread([this] { run(); });
  }

  ~Server() {
    char b = 1;
    (void)!::write(stop_pipe_[1], &b, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  int port() const { return port_; }
  std::string root() const { return "http://" + address_ + ":" + std::to_string(port_) + "/v1"; }

  // Answers the next request with this script; requests beyond the scripts get a 500.
  void then(Script script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool stopping(int timeout_ms, int fd = -1, short events = 0) {
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, events, 0}};
    ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    return fds[0].revents != 0;
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[0].revents) return;
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const bool stop = serve(conn);
      ::close(conn);
      if (stop) return;
    }
  }

  // Returns true when the server is being stopped.
  bool serve(int conn) {
    std::string in;
    char buf[65536];
    size_t header_end = std::string::npos;
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (stopping(-1, conn, POLLIN)) return true;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    Recorded rec;
    std::string_view headers(in.data(), header_end);
    size_t line_end = headers.find("\r\n");
    std::string_view request_line = headers.substr(0, line_end);
    size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    rec.method = std::string(request_line.substr(0, sp1));
    rec.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t content_length = 0;
    size_t pos = line_end == std::string_view::npos ? headers.size() : line_end + 2;
    while (pos < headers.size()) {
      size_t end = headers.find("\r\n", pos);
      if (end == std::string_view::npos) end = headers.size();
      std::string_view line = headers.substr(pos, end - pos);
      size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      std::string lower;
      for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-length") content_length = std::stoul(value);
      rec.headers.emplace_back(std::move(name), std::move(value));
      pos = end + 2;
    }
    rec.body = in.substr(header_end + 4);
    while (rec.body.size() < content_length) {
      if (stopping(-1, conn, POLLIN)) return true;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      rec.body.append(buf, static_cast<size_t>(n));
    }

    Script script;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(rec));
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        script = plain(500, "Internal Server Error", "no script left");
      }
    }
    for (const auto& step : script) {
      switch (step.kind) {
        case Step::Kind::Send: {
          const std::string bytes = step.make ? step.make() : step.bytes;
          size_t sent = 0;
          while (sent < bytes.size()) {
            ssize_t n = ::send(conn, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
          }
          break;
        }
        case Step::Kind::Pause:
          if (stopping(static_cast<int>(step.pause.count()))) return true;
          break;
        case Step::Kind::Call:
          step.call();
          break;
        case Step::Kind::TrickleUntilClosed:
          for (;;) {
            if (::send(conn, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) <= 0) break;
            if (stopping(static_cast<int>(step.pause.count()), conn, POLLIN)) return true;
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && ::recv(conn, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
          }
          step.call();
          return false;
        case Step::Kind::StallUntilClosed:
          // Wait until the client gives up and closes its end.
          for (;;) {
            if (stopping(-1, conn, POLLIN)) return true;
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return false;
          }
      }
    }
    return false;
  }

  std::string address_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<Recorded> requests_;
};

}  // namespace fake
