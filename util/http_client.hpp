#pragma once
// A small blocking HTTP client over libcurl for JSON APIs: http and https only, TLS verified, no
// redirects, nothing logged. Time-outs: one for connecting, one deadline from sending until the
// answer's status and headers, and a fresh one for each later wait for body bytes, so a long
// stream that keeps arriving is never cut off. Error texts are our own fixed wording. A caller may
// also stop a transfer from another thread (stop_requested), which closes its connection at once.
// Proxies come from the environment as libcurl reads it (http_proxy, https_proxy, no_proxy); a
// proxy's answer to CONNECT is never taken for the server's, and loopback URLs bypass every proxy.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds request_timeout{300'000};
  // Bytes of one answer body at most, plain or streamed.
  std::size_t max_body_bytes = 32u << 20;
  // PEM file of the certificate authorities to trust; empty means the system's store.
  std::string ca_file;
  // Asked at least every kStopCheckInterval while a transfer waits (connecting, for the answer, for
  // body bytes); once true, the wait ends with Kind::Stopped and the connection is closed. Thread:
  // called on the transfer's thread; it must be cheap and may read state set by any other thread.
  std::function<bool()> stop_requested;
};

inline constexpr std::chrono::milliseconds kStopCheckInterval{50};

struct HttpError {
  enum class Kind { Connect, Timeout, Stopped, Other };
  Kind kind = Kind::Other;
  std::string message;

  bool connect_or_timeout() const { return kind == Kind::Connect || kind == Kind::Timeout; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;

  static HttpRequest get(std::string url);
  static HttpRequest post_json(std::string url, std::string body);
};

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(long code);

// The status of an answer's first line ("HTTP/1.1 404 Not Found", "HTTP/2 200"): exactly three
// digits after the version, then a blank or the line's end; nullopt for anything else.
std::optional<long> parse_status_line(std::string_view line);

// True for a URL whose host is this machine (localhost, 127.0.0.0/8, ::1, 0.0.0.0): such requests
// never go through a proxy, so neither the request nor its key leave the machine.
bool is_loopback_url(std::string_view url);

struct Transfer;

// An answer whose status and headers have arrived; the body is read from it afterwards.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  long status() const;
  bool success() const { return status() >= 200 && status() <= 299; }
  // Last value of a header, name compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;

  // Up to `cap` further body bytes; 0 at the end of the body. Each call waits at most the request
  // time-out. A stopped transfer fails every later read with Kind::Stopped.
  std::expected<std::size_t, HttpError> read(char* buf, std::size_t cap);
  // The rest of the body, within one request time-out.
  std::expected<std::string, HttpError> read_all();
  // The rest of the body as text with ill-formed UTF-8 replaced; empty when it cannot be read.
  std::string text_lossy();

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

class HttpClient {
 public:
  static std::expected<HttpClient, HttpError> create(HttpOptions options);

  const HttpOptions& options() const { return options_; }
  // Sends the request and waits for the answer's status and headers.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

 private:
  explicit HttpClient(HttpOptions options) : options_(options) {}
  HttpOptions options_;
};

}  // namespace util
