#include <gtest/gtest.h>

#include "llm/tests/fake_llm_server.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

using namespace std::chrono_literals;
using util::HttpClient;
using util::HttpError;
using util::HttpOptions;
using util::HttpRequest;

namespace {

HttpClient client(std::chrono::milliseconds request_timeout = 5s, std::size_t max_body = 32u << 20) {
  HttpOptions o;
  o.connect_timeout = 5s;
  o.request_timeout = request_timeout;
  o.max_body_bytes = max_body;
  return *HttpClient::create(o);
}

std::string url(const fake::Server& s, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
}

std::string read_everything(util::HttpResponse& resp, std::string* error = nullptr) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = resp.read(buf, sizeof buf);
    if (!n) {
      if (error) *error = n.error().message;
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

TEST(HttpClient, PostsTheExactBodyWithoutExpectAndReadsTheAnswer) {
  fake::Server server;
  server.then(fake::plain(201, "Created", R"({"ok":true})"));
  const std::string body = std::string(70000, 'x') + "ğ";  // large enough for curl to consider 100-continue
  auto resp = client().send(HttpRequest::post_json(url(server, "/v1/chat/completions"), body));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status(), 201);
  EXPECT_TRUE(resp->success());
  EXPECT_EQ(resp->header("content-type"), "application/json");
  EXPECT_EQ(resp->read_all(), std::string(R"({"ok":true})"));
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.header("Expect").has_value());
  EXPECT_FALSE(req.header("Authorization").has_value());
}

TEST(HttpClient, NeverFollowsARedirect) {
  fake::Server server;
  server.then({fake::send(fake::head(302, "Found", "Location: /elsewhere\r\nContent-Length: 0\r\n"))});
  auto resp = client().send(HttpRequest::get(url(server, "/v1/models")));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status(), 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, OnlyHttpAndHttpsUrls) {
  for (const char* u : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    auto resp = client().send(HttpRequest::get(u));
    ASSERT_FALSE(resp.has_value()) << u;
    EXPECT_EQ(resp.error().kind, HttpError::Kind::Other);
    EXPECT_EQ(resp.error().message, "URL scheme is not http or https") << u;
  }
  auto bad = client().send(HttpRequest::get("localhost:11434/v1/models"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, HttpError::Kind::Other);
}

TEST(HttpClient, HttpsIsNotDowngradedToPlainHttp) {
  // A peer that answers in plain HTTP at once, before any TLS handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread peer([fd] {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    (void)!::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    ::close(conn);
  });
  auto resp = client().send(HttpRequest::get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, HttpError::Kind::Other);
  EXPECT_EQ(resp.error().message, "TLS handshake failed");
  peer.join();
  ::close(fd);
}

TEST(HttpClient, RefusesHeaderValuesWithControlCharactersWithoutEchoingThem) {
  fake::Server server;
  for (const char* key : {"sk-a\r\nX-Evil: 1", "sk-\x01", "sk-\x7f", "sk\tb"}) {
    auto req = HttpRequest::get(url(server, "/v1/models"));
    req.headers.emplace_back("Authorization", std::string("Bearer ") + key);
    auto resp = client().send(req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message, "header Authorization holds a control character");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, UnreachablePortIsAConnectFailure) {
  auto resp = client().send(HttpRequest::get("http://127.0.0.1:" + std::to_string(fake::closed_port()) + "/v1"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, HttpError::Kind::Connect);
  EXPECT_TRUE(resp.error().connect_or_timeout());
}

TEST(HttpClient, StallBeforeHeadersIsATimeout) {
  fake::Server server;
  server.then({fake::stall()});
  auto resp = client(1s).send(HttpRequest::get(url(server, "/v1/models")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, HttpError::Kind::Timeout);
}

TEST(HttpClient, TheRequestTimeOutBoundsEachWaitNotTheWholeBody) {
  // Pieces keep coming for longer than the time-out, each well within it.
  fake::Server server;
  fake::Script script = {fake::send(fake::head(200, "OK", "Content-Type: text/plain\r\n"))};
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    script.push_back(fake::pause(250ms));
    script.push_back(fake::send("piece" + std::to_string(i) + "\n"));
    expected += "piece" + std::to_string(i) + "\n";
  }
  server.then(script);
  auto resp = client(1500ms).send(HttpRequest::get(url(server, "/stream")));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  std::string error;
  EXPECT_EQ(read_everything(*resp, &error), expected);
  EXPECT_EQ(error, "");
}

TEST(HttpClient, StallInsideTheBodyIsATimeoutOfThatRead) {
  fake::Server server;
  server.then({fake::send(fake::head(200, "OK", "Content-Type: text/plain\r\n") + "first"), fake::stall()});
  auto resp = client(1s).send(HttpRequest::get(url(server, "/stream")));
  ASSERT_TRUE(resp.has_value());
  std::string error;
  EXPECT_EQ(read_everything(*resp, &error), "first");
  EXPECT_EQ(error, "timed out waiting for more of the answer");
}

TEST(HttpClient, AbruptCloseInsideAChunkedBodyIsAnError) {
  fake::Server server;
  server.then(fake::sse_chunked({"abc", "def"}, false));
  auto resp = client().send(HttpRequest::get(url(server, "/stream")));
  ASSERT_TRUE(resp.has_value());
  std::string error;
  EXPECT_EQ(read_everything(*resp, &error), "abcdef");
  EXPECT_EQ(error, "connection closed before the answer was complete");
}

TEST(HttpClient, CapsTheBodySize) {
  fake::Server server;
  server.then(fake::plain(200, "OK", std::string(5000, 'a')));
  server.then(fake::plain(500, "Internal Server Error", std::string(5000, 'b')));
  server.then(fake::plain(200, "OK", std::string(1000, 'c')));
  auto c = client(5s, 1000);
  auto big = c.send(HttpRequest::get(url(server, "/a")));
  ASSERT_TRUE(big.has_value());
  auto body = big->read_all();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message, "answer body larger than 1000 bytes");
  auto err = c.send(HttpRequest::get(url(server, "/b")));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text_lossy(), "");
  auto fits = c.send(HttpRequest::get(url(server, "/c")));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->read_all(), std::string(1000, 'c'));
}

TEST(HttpStatusText, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(util::status_text(404), "404 Not Found");
  EXPECT_EQ(util::status_text(400), "400 Bad Request");
  EXPECT_EQ(util::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(util::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(util::status_text(599), "599 <unknown status code>");
}

TEST(LossyUtf8, ReplacesEachIllFormedPartOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ğ €", "plain ğ €"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut three-byte sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::lossy_utf8(c.in), c.out);
}
