/*
 * Sends HTTP requests through libcurl and hands the answer back in pieces as the caller asks for
 * them. send checks the request, sets up a Transfer and runs it until the final headers are in;
 * the HttpResponse it returns owns that Transfer, and read or read_all keep running it. The
 * transfer advances only while one of these calls is running, and bytes that arrive ahead of the
 * reader wait in pending. Success of pump means just that the waiting is over, so its callers
 * consult failure_if_any before they report an end of data.
 */
#include "util/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "util/text.hpp"

namespace util {

namespace {

using Clock = std::chrono::steady_clock;

HttpError make_error(HttpError::Kind kind, std::string message) { return HttpError{kind, std::move(message)}; }

constexpr const char* kStoppedText = "request stopped";

// Also for a status of more or fewer than three digits, which libcurl reads as no HTTP at all.
constexpr const char* kNotHttpText = "server did not answer in HTTP: no status line with a three-digit status";

// Our own words for curl's failures: curl's texts carry words ("function", "not found") that callers
// look for in error messages to decide on retries.
HttpError curl_failure(CURLcode code, bool body_started, std::size_t cap) {
  using K = HttpError::Kind;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return make_error(K::Connect, "connection refused or host unreachable");
    case CURLE_COULDNT_RESOLVE_HOST:
      return make_error(K::Connect, "host name could not be resolved");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make_error(K::Connect, "proxy name could not be resolved");
    // send sets no overall limit in curl, only CURLOPT_CONNECTTIMEOUT_MS, so this code stands for
    // a connection that took too long. Slow answers are timed by pump, which makes its own Timeout
    // error.
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(K::Timeout, "connection attempt timed out");
    // The scheme is checked before sending, so this comes from a peer whose answer is not HTTP.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return make_error(K::Other, kNotHttpText);
    case CURLE_URL_MALFORMAT:
      return make_error(K::Other, "invalid URL");
    case CURLE_PEER_FAILED_VERIFICATION:
      return make_error(K::Other, "TLS certificate of the server is not trusted");
    case CURLE_SSL_CONNECT_ERROR:
      return make_error(K::Other, "TLS handshake failed");
    case CURLE_SSL_CACERT_BADFILE:
      return make_error(K::Other, "TLS certificate store cannot be read");
    case CURLE_GOT_NOTHING:
      return make_error(K::Other, "server closed the connection without an answer");
    case CURLE_WEIRD_SERVER_REPLY:
      return make_error(K::Other, "answer is not valid HTTP");
    case CURLE_SEND_ERROR:
      return make_error(K::Other, "connection broken while sending");
    // Curl reports this when a callback returns less than it was given. on_body does so above the
    // limit; on_header does too for a bad status line, which failure_if_any sorts out before
    // coming here.
    case CURLE_WRITE_ERROR:
      return make_error(K::Other, fmt::format("answer body larger than {} bytes", cap));
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      return make_error(K::Other, body_started ? "connection closed before the answer was complete"
                                               : "connection broken while receiving");
    case CURLE_TOO_MANY_REDIRECTS:
      return make_error(K::Other, "redirect refused");
    case CURLE_OUT_OF_MEMORY:
      return make_error(K::Other, "out of memory");
    default:
      return make_error(K::Other, fmt::format("HTTP transfer failed (code {})", static_cast<int>(code)));
  }
}

// call_once keeps concurrent first callers from initialising curl together. The outcome is kept,
// so after one failure every later create fails as well.
bool global_init_ok() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Colon, space and line ends are absent from the set, so a header name holding one of them is
// refused in send instead of splitting the header line.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters, so UTF-8 values would be refused. Tab is 0x09 and is refused.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post_json(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::string status_text(long code) {
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases)
    if (c == code) return fmt::format("{} {}", code, phrase);
  return fmt::format("{} <unknown status code>", code);
}

// For HTTP/1.1 200 OK the space is at index 8, rest begins with 200, and code grows 2, 20, 200.
// HTTP/2 204 works as well, since the reason phrase is optional. nullopt means the line is no
// usable status line, which on_header turns into an aborted transfer.
std::optional<long> parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3) return std::nullopt;
  long code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    code = code * 10 + (rest[i] - '0');
  }
  rest.remove_prefix(3);
  if (!rest.empty() && rest[0] != ' ' && rest[0] != '\r' && rest[0] != '\n') return std::nullopt;
  return code;
}

namespace {

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t first = 0;
  while (!host.empty()) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255)
      return false;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

}  // namespace

// Decides in send whether the proxy settings of the environment are overridden. Curl's own parser
// picks out the host, so user info, port and path play no part. A URL that does not parse counts
// as not loopback.
bool is_loopback_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
  const std::string host = ascii_lower(raw);
  curl_free(raw);
  return host == "localhost" || host == "[::1]" || host == "0.0.0.0" || is_loopback_ipv4(host);
}

// One request under way: the easy handle driven by its own multi handle on the caller's thread,
// so body bytes are pulled when the reader wants them.
struct Transfer {
  HttpOptions options;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;

  std::string pending;  // received, not yet handed out
  std::size_t pending_pos = 0;
  std::size_t body_bytes = 0;
  bool too_large = false;
  bool bad_status = false;

  long status = 0;
  bool headers_done = false;
  std::vector<std::pair<std::string, std::string>> response_headers;

  bool done = false;
  bool stopped = false;  // taken out of the multi handle; nothing more arrives
  CURLcode result = CURLE_OK;

  // Order matters: the easy handle leaves the multi handle before either is freed, and the URL and
  // header list, which the easy handle only points to, go last. After a stop the handle has
  // already been removed. Pointers may be null, because send can return early.
  ~Transfer() {
    if (multi && easy && !stopped) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (url) curl_url_cleanup(url);
    if (headers) curl_slist_free_all(headers);
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    t->headers_done = true;
    // A body of exactly the limit passes. With a limit of 10 and 8 bytes counted, a chunk of 2 is
    // kept and a chunk of 3 is dropped whole.
    if (t->body_bytes + len > t->options.max_body_bytes) {
      t->too_large = true;
      return 0;  // aborts the transfer with a write error
    }
    t->body_bytes += len;
    if (t->pending_pos == t->pending.size()) {
      t->pending.clear();
      t->pending_pos = 0;
    }
    t->pending.append(data, len);
    return len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new header block (an interim 1xx answer may come before the final one).
      t->response_headers.clear();
      const auto code = parse_status_line(line);
      if (!code) {
        t->bad_status = true;
        return 0;  // aborts the transfer
      }
      t->status = *code;
    } else if (line == "\r\n" || line == "\n") {
      // The blank line after an interim 100 leaves headers_done false, so send waits on for the
      // final status line, which also clears the interim headers.
      if (t->status >= 200) t->headers_done = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response_headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(util::trim_ws(line.substr(colon + 1))));
    }
    return size * n;
  }

  size_t available() const { return pending.size() - pending_pos; }

  // Asks the caller's callback until it first says yes, then stays stopped. The flag also tells
  // the destructor not to remove the handle again.
  bool stop_now() {
    if (!stopped && options.stop_requested && options.stop_requested()) {
      stopped = true;
      // Removing an unfinished transfer closes its connection: the server sees it go at once.
      curl_multi_remove_handle(multi, easy);
    }
    return stopped;
  }

  // Drives the transfer until `ready()` holds, the transfer ends, the deadline passes, or the
  // caller asks to stop.
  template <class Ready>
  std::expected<void, HttpError> pump(Clock::time_point deadline, Ready ready, std::string_view timeout_text) {
    const long long max_wait_ms = options.stop_requested ? kStopCheckInterval.count() : 1000;
    for (;;) {
      if (stop_now()) return std::unexpected(make_error(HttpError::Kind::Stopped, kStoppedText));
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK)
        return std::unexpected(make_error(HttpError::Kind::Other, "HTTP transfer failed"));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Tested before the deadline, so bytes that came in the last round count even when time is
      // up. Success here can also mean a transfer that finished with a failure.
      if (ready() || done) return {};
      const auto now = Clock::now();
      if (now >= deadline) return std::unexpected(make_error(HttpError::Kind::Timeout, std::string(timeout_text)));
      // Whole milliseconds round down, so 0.4 ms left becomes 0 and is raised to 1, which avoids
      // spinning without a wait. With 30 s left the maximum wait applies.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, max_wait_ms)), nullptr);
    }
  }

  std::expected<void, HttpError> failure_if_any(bool body_started) const {
    if (!done || result == CURLE_OK) return {};
    // Both callbacks abort with the same curl code, so the flags decide. The status is tested
    // first, or a peer that does not speak HTTP would be reported as an oversized body.
    if (bad_status) return std::unexpected(make_error(HttpError::Kind::Other, kNotHttpText));
    if (too_large) return std::unexpected(curl_failure(CURLE_WRITE_ERROR, body_started, options.max_body_bytes));
    return std::unexpected(curl_failure(result, body_started, options.max_body_bytes));
  }
};

std::expected<HttpClient, HttpError> HttpClient::create(HttpOptions options) {
  if (!global_init_ok()) return std::unexpected(make_error(HttpError::Kind::Other, "HTTP library failed to start"));
  return HttpClient(options);
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  using K = HttpError::Kind;
  // Everything curl needs is owned by this object, so each early return below frees it. Its
  // address is given to the callbacks and must not change; moving the pointer into HttpResponse
  // keeps it.
  auto t = std::make_unique<Transfer>();
  t->options = options_;

  t->url = curl_url();
  if (!t->url) return std::unexpected(make_error(K::Other, "out of memory"));
  if (curl_url_set(t->url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return std::unexpected(make_error(K::Other, "invalid URL"));
  char* scheme = nullptr;
  if (curl_url_get(t->url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return std::unexpected(make_error(K::Other, "invalid URL"));
  const std::string scheme_text = util::ascii_lower(scheme);
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https")
    return std::unexpected(make_error(K::Other, "URL scheme is not http or https"));

  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
      return std::unexpected(make_error(K::Other, "invalid header name"));
    // Never echo the value: it may be a secret.
    if (has_control(value))
      return std::unexpected(make_error(K::Other, fmt::format("header {} holds a control character", name)));
    t->headers = curl_slist_append(t->headers, fmt::format("{}: {}", name, value).c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  t->headers = curl_slist_append(t->headers, "Expect:");

  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy || !t->headers)
    return std::unexpected(make_error(K::Other, "HTTP library failed to start"));

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_CURLU, t->url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx answer reaches the caller like any other, and the request
  // headers are not sent on to another host.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  // Only the server's own answer counts, never a proxy's "200 Connection established".
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy overrides the environment's.
  if (is_loopback_url(request.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    // Curl does not copy what CURLOPT_POSTFIELDS points to, so the text lives in the Transfer
    // until the request is over. The explicit size lets a body contain zero bytes.
    t->request_body = request.body.value_or(std::string());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  } else {
    return std::unexpected(make_error(K::Other, "unknown HTTP method"));
  }
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
    return std::unexpected(make_error(K::Other, "HTTP library failed to start"));

  // One limit covers connecting, sending and waiting for the final headers. The body gets its own
  // in read or read_all.
  const auto deadline = Clock::now() + options_.request_timeout;
  Transfer* raw = t.get();
  if (auto r = raw->pump(
          deadline, [raw] { return raw->headers_done; }, "no answer within the request time-out");
      !r)
    return std::unexpected(r.error());
  // Pump succeeded without headers, so the transfer is over. If headers did arrive, a failure
  // after them is not reported here but by the read that runs out of bytes.
  if (!raw->headers_done) {
    if (auto f = raw->failure_if_any(false); !f) return std::unexpected(f.error());
    return std::unexpected(make_error(K::Other, "server closed the connection without an answer"));
  }
  return HttpResponse(std::move(t));
}

// The special members are defined here because deleting a Transfer needs its full definition. A
// moved-from response holds a null t_, so its other methods must not be called.
HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return t_->status; }

// Compares names without regard to case; when a name occurs more than once, the last value wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : t_->response_headers)
    if (util::ascii_iequals(n, name)) out = v;
  return out;
}

// Hands out what is pending before it waits for the network, and the time limit starts anew at
// each call that has to wait. 0 means the end of the body, so cap must be above 0 or the caller
// cannot tell an end from an empty buffer.
std::expected<std::size_t, HttpError> HttpResponse::read(char* buf, std::size_t cap) {
  Transfer* t = t_.get();
  if (t->stop_now()) return std::unexpected(make_error(HttpError::Kind::Stopped, kStoppedText));
  if (t->available() == 0 && !t->done) {
    const auto deadline = Clock::now() + t->options.request_timeout;
    if (auto r = t->pump(
            deadline, [t] { return t->available() > 0; }, "timed out waiting for more of the answer");
        !r)
      return std::unexpected(r.error());
  }
  // Reached with nothing pending only after the transfer ended. Received bytes are thus delivered
  // before the error that cut the body short.
  if (t->available() == 0) {
    if (auto f = t->failure_if_any(true); !f) return std::unexpected(f.error());
    return 0;
  }
  const std::size_t n = std::min(cap, t->available());
  std::memcpy(buf, t->pending.data() + t->pending_pos, n);
  t->pending_pos += n;
  return n;
}

std::expected<std::string, HttpError> HttpResponse::read_all() {
  Transfer* t = t_.get();
  if (t->stopped) return std::unexpected(make_error(HttpError::Kind::Stopped, kStoppedText));
  // The condition is never ready, so pump goes on to the end of the transfer, and one limit covers
  // all of the remaining body. On failure the part received is not returned.
  const auto deadline = Clock::now() + t->options.request_timeout;
  if (auto r = t->pump(
          deadline, [] { return false; }, "timed out reading the answer body");
      !r)
    return std::unexpected(r.error());
  if (auto f = t->failure_if_any(true); !f) return std::unexpected(f.error());
  // Skips what earlier read calls handed out, so the two can be mixed: after reading 4 of 10
  // bytes, this gives the other 6.
  std::string out = t->pending.substr(t->pending_pos);
  t->pending.clear();
  t->pending_pos = 0;
  return out;
}

// An error and an empty body both give an empty string; a caller that must tell them apart uses
// read_all.
std::string HttpResponse::text_lossy() {
  auto body = read_all();
  return body ? util::lossy_utf8(*body) : std::string();
}

}  // namespace util
