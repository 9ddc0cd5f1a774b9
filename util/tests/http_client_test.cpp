/*
 * Drives the HTTP client against scripted peers on this machine and checks what a caller sees:
 * status, headers, body bytes, error kind and the fixed error wording. Most tests queue the
 * server's answers with then() before sending, in the order of the requests, and some go on to
 * inspect what the server recorded. The helpers for status lines, status texts, UTF-8 repair and
 * loopback detection are checked with tables. The TLS tests share a fixture that clears the proxy
 * variables first, so the machine's own proxy settings do not bend their results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "llm/tests/fake_llm_server.hpp"
#include "util/http_client.hpp"
#include "util/tests/tls_peers.hpp"
#include "util/text.hpp"

using namespace std::chrono_literals;
using util::HttpClient;
using util::HttpError;
using util::HttpOptions;
using util::HttpRequest;

namespace {

// Limits of seconds keep a hanging transfer from holding up the run for the default 300 seconds.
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

// Returns whatever arrived before the end or the failure, so a test can check the partial body and
// the message together. *error is left untouched when the body ends normally.
std::string read_everything(util::HttpResponse& resp, std::string* error = nullptr) {
  std::string out;
  // Small on purpose: a body longer than 7 bytes is spread over several reads and must come out
  // whole and in order.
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
  // The last letter takes two bytes in UTF-8, so the body has 70,002 bytes; a length counted in
  // characters would cut it short.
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
  // With an Expect header curl would hold the body back until the server answers 100 or a short
  // wait ends, which delays the request.
  EXPECT_FALSE(req.header("Expect").has_value());
  EXPECT_FALSE(req.header("Authorization").has_value());
}

TEST(HttpClient, NeverFollowsARedirect) {
  fake::Server server;
  server.then({fake::send(fake::head(302, "Found", "Location: /elsewhere\r\nContent-Length: 0\r\n"))});
  auto resp = client().send(HttpRequest::get(url(server, "/v1/models")));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status(), 302);
  // The count is the real proof: following the Location would have made a second request, for
  // /elsewhere.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, OnlyHttpAndHttpsUrls) {
  // libcurl can be built to speak these schemes, so the refusal may not depend on the library
  // lacking them.
  for (const char* u : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    auto resp = client().send(HttpRequest::get(u));
    ASSERT_FALSE(resp.has_value()) << u;
    EXPECT_EQ(resp.error().kind, HttpError::Kind::Other);
    EXPECT_EQ(resp.error().message, "URL scheme is not http or https") << u;
  }
  // With no scheme written, the part before the first colon can be taken for one; this pins the
  // kind of error and not its wording.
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
  // Port 0 lets the system pick a free port, which getsockname reads back below. Listening starts
  // before the client does, so its connection is queued even if the peer thread has not reached
  // accept yet.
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
    // Keeps the connection open until the client hangs up. Closing with unread bytes could reset
    // it, and the client might then see a broken connection instead of the plain-text answer.
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    ::close(conn);
  });
  auto resp = client().send(HttpRequest::get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, HttpError::Kind::Other);
  EXPECT_EQ(resp.error().message, "TLS handshake failed");
  // Returns because the failed handshake makes the client close its side, which ends the peer's
  // recv loop.
  peer.join();
  ::close(fd);
}

TEST(HttpClient, RefusesHeaderValuesWithControlCharactersWithoutEchoingThem) {
  fake::Server server;
  // The first value would add a header line of its own if it were sent as it is. The tab is
  // refused as well, although HTTP itself allows it inside a value.
  for (const char* key : {"sk-a\r\nX-Evil: 1", "sk-\x01", "sk-\x7f", "sk\tb"}) {
    auto req = HttpRequest::get(url(server, "/v1/models"));
    req.headers.emplace_back("Authorization", std::string("Bearer ") + key);
    auto resp = client().send(req);
    ASSERT_FALSE(resp.has_value());
    // The message names the header but not its value, so a key does not end up in an error text.
    EXPECT_EQ(resp.error().message, "header Authorization holds a control character");
  }
  // The check comes before any sending: not one of the four requests reached the server.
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
  // The server accepts the connection and then stays silent, so the request time-out must end the
  // wait, and the kind must be Timeout rather than Connect.
  auto resp = client(1s).send(HttpRequest::get(url(server, "/v1/models")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, HttpError::Kind::Timeout);
}

TEST(HttpClient, AStopEndsAnyWaitAndClosesTheConnection) {
  // Waiting for the answer, and waiting inside a body that trickles on for ever: the stop ends both,
  // long before the time-out, and the server sees the connection go.
  fake::Server server;
  std::atomic<int> closed{0};
  server.then({fake::stall()});
  server.then(
      {fake::send(fake::head(200, "OK", "Content-Type: text/plain\r\n")), fake::trickle("x", 20ms, [&] { ++closed; })});
  // Atomic because the stopper thread sets it while the transfer's thread reads it through
  // stop_requested.
  std::atomic<bool> stop{false};
  HttpOptions o;
  // Far longer than the test should take, so a quick end can only come from the stop.
  o.request_timeout = 300s;
  o.stop_requested = [&] { return stop.load(); };
  const HttpClient c = *HttpClient::create(o);

  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto waiting = c.send(HttpRequest::get(url(server, "/v1/models")));
  stopper.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().kind, HttpError::Kind::Stopped);
  // A stop must not count as a connection failure, or a caller that retries on connect_or_timeout
  // would start again what the user ended.
  EXPECT_FALSE(waiting.error().connect_or_timeout());

  // The same client serves the second request, and its callback reads this flag; left true, it
  // would stop the new transfer during send.
  stop = false;
  auto trickling = c.send(HttpRequest::get(url(server, "/stream")));
  ASSERT_TRUE(trickling.has_value()) << trickling.error().message;
  char buf[64];
  // One successful read first makes sure the stop falls inside the body and not before it.
  ASSERT_TRUE(trickling->read(buf, sizeof buf).has_value());
  stop = true;
  std::expected<std::size_t, HttpError> n;
  // Bytes that arrived before the stop may still be handed out, so the loop reads on until the
  // error shows.
  do n = trickling->read(buf, sizeof buf);
  while (n.has_value());
  EXPECT_EQ(n.error().kind, HttpError::Kind::Stopped);
  // The server notices the closed connection on its own thread, some time after the client's
  // error. The loop allows it up to 3000 x 10 ms, about 30 seconds, and leaves as soon as the
  // count changes.
  for (int i = 0; i < 3000 && closed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed.load(), 1);
}

TEST(HttpClient, TheRequestTimeOutBoundsEachWaitNotTheWholeBody) {
  // Pieces keep coming for longer than the time-out, each well within it.
  fake::Server server;
  fake::Script script = {fake::send(fake::head(200, "OK", "Content-Type: text/plain\r\n"))};
  std::string expected;
  // Eight pauses of 250 ms make 2 seconds, more than the 1500 ms time-out used below, while each
  // single wait stays far under it. A deadline over the whole body would fail here.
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
  // Headers and the first bytes go out together, so send succeeds and only a later read runs into
  // the stall.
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
  // Bytes received before the break are still delivered. A caller must therefore look at the error
  // and not take a non-empty text for a complete answer.
  EXPECT_EQ(read_everything(*resp, &error), "abcdef");
  EXPECT_EQ(error, "connection closed before the answer was complete");
}

TEST(HttpClient, CapsTheBodySize) {
  fake::Server server;
  server.then(fake::plain(200, "OK", std::string(5000, 'a')));
  server.then(fake::plain(500, "Internal Server Error", std::string(5000, 'b')));
  server.then(fake::plain(200, "OK", std::string(1000, 'c')));
  // With a limit of 1000, the two bodies of 5000 bytes are refused and the one of exactly 1000
  // still passes.
  auto c = client(5s, 1000);
  auto big = c.send(HttpRequest::get(url(server, "/a")));
  // The limit concerns the body alone: status and headers arrive as usual, and the failure shows
  // when the body is read.
  ASSERT_TRUE(big.has_value());
  auto body = big->read_all();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message, "answer body larger than 1000 bytes");
  auto err = c.send(HttpRequest::get(url(server, "/b")));
  ASSERT_TRUE(err.has_value());
  // text_lossy has no way to report an error, so an oversized body gives an empty text and not its
  // first 1000 bytes.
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
  // The start of a valid character counts as one part, so E2 82 gives one mark. C0 can start no
  // character and AF cannot stand alone, which gives two; after ED only 80 to 9F may follow, so ED
  // A0 80 gives three. The literals are split after \xff because the letter b would be read as
  // another hex digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ğ €", "plain ğ €"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // cut three-byte sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::lossy_utf8(c.in), c.out);
}

TEST(HttpStatusLine, OnlyThreeDigitsCount) {
  // The rule counts digits and does not judge the value: 000 gives 0, and 599 passes without a
  // phrase. 2000 and the long row of nines must be refused, neither cut to three digits nor
  // allowed to overflow.
  struct Case {
    std::string_view line;
    std::optional<long> status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/1.1 404 Not Found\r\n", 404},
      {"HTTP/2 200\r\n", 200},
      {"HTTP/1.1 599", 599},
      {"HTTP/1.0 000 Zero\r\n", 0},
      {"HTTP/2 99999999999999999999 OK\r\n", std::nullopt},
      {"HTTP/1.1 2000 OK\r\n", std::nullopt},
      {"HTTP/1.1 20 OK\r\n", std::nullopt},
      {"HTTP/1.1 2x0 OK\r\n", std::nullopt},
      {"HTTP/1.1 -20 OK\r\n", std::nullopt},
      {"HTTP/1.1\r\n", std::nullopt},
      {"HTTP/1.1 ", std::nullopt},
      {"SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_status_line(c.line), c.status) << c.line;
}

TEST(HttpClient, APeerThatDoesNotSpeakHttpIsSaidSo) {
  fake::Server server;
  server.then({fake::send("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")});
  // This one looks like HTTP up to the version, but its four-digit status makes it fail with the
  // same message as the SSH greeting.
  server.then({fake::send("HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n")});
  for (int i = 0; i < 2; ++i) {
    auto resp = client().send(HttpRequest::get(url(server, "/v1/models")));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, HttpError::Kind::Other);
    EXPECT_EQ(resp.error().message, "server did not answer in HTTP: no status line with a three-digit status");
  }
}

TEST(HttpClient, LoopbackUrlsAreKnown) {
  for (const char* u : {"http://127.0.0.1:11434/v1", "http://LOCALHOST/v1", "https://127.1.2.3/", "http://[::1]:8/",
                        "http://0.0.0.0:11434"})
    EXPECT_TRUE(util::is_loopback_url(u)) << u;
  // Near misses matter most: 127.0.0.1.example and localhost.example are ordinary names, and
  // comparing only the beginning of the host would let them bypass the proxy.
  for (const char* u : {"https://integrate.api.nvidia.com/v1", "http://128.0.0.1/", "http://127.0.0.1.example/",
                        "http://localhost.example/", "http://10.0.0.1/", "not a url"})
    EXPECT_FALSE(util::is_loopback_url(u)) << u;
}

namespace {

using tls_peers::ScopedEnv;

// Leaves only the proxy variables a test sets.
void clear_proxy_env(ScopedEnv& env) {
  // HTTP_PROXY in capitals is missing from the list because libcurl reads that variable in lower
  // case only.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(v);
}

// Gives a client that trusts the authorities in this file instead of the system's store.
HttpClient trusting(const std::filesystem::path& ca) {
  HttpOptions o;
  o.connect_timeout = 5s;
  o.request_timeout = 5s;
  o.ca_file = ca.string();
  return *HttpClient::create(o);
}

// The Content-Length of 17 is the exact size of the JSON text and must change with it. The 401
// cannot be confused with a proxy's success answer to CONNECT.
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
    R"({"error":"nokey"})";

}  // namespace

// GoogleTest builds a new fixture for each test, so proxies set through env_ in one test are
// cleared before the next one starts.
class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_env(env_); }
  ScopedEnv env_;
  tls_peers::TestPki pki_;
};

TEST_F(HttpTls, OnlyATrustedCertificateForTheRightNameIsAccepted) {
  tls_peers::TlsServer server(pki_, kUnauthorized);
  // Both URLs lead to the same server; only the name that the certificate is checked against
  // differs.
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/v1/models";
  const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/models";

  auto trusted = trusting(pki_.ca).send(HttpRequest::get(by_name));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  // Even a 401 proves the point, as an HTTP status can only arrive after the handshake was
  // accepted.
  EXPECT_EQ(trusted->status(), 401);

  // Each row breaks a single condition of the accepted request above: the system's store, the
  // wrong authority, or the wrong name.
  struct Case {
    const char* what;
    HttpClient client;
    std::string url;
  } refused[] = {
      {"the system's store does not know the test CA", client(), by_name},
      {"another CA", trusting(pki_.other_ca), by_name},
      {"a name the certificate does not carry", trusting(pki_.ca), by_address},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto resp = c.client.send(HttpRequest::get(c.url));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message, "TLS certificate of the server is not trusted");
  }
}

TEST_F(HttpTls, BehindAConnectProxyTheServersOwnStatusCounts) {
  tls_peers::TlsServer server(pki_, kUnauthorized);
  tls_peers::ConnectProxy proxy;
  // Set before the request is sent, because libcurl takes the proxy from the environment for the
  // transfer.
  env_.set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // The host must not be a loopback name, or the proxy would be bypassed. Names under .test are
  // reserved for testing and have no public address.
  auto req = HttpRequest::get("https://model.test:" + std::to_string(server.port()) + "/v1/models");
  req.headers.emplace_back("Authorization", "Bearer wrong-key");
  auto resp = trusting(pki_.ca).send(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  // The proxy's success answer to CONNECT comes first on this connection; the status reported must
  // be the one sent through the tunnel.
  EXPECT_EQ(resp->status(), 401);
  EXPECT_FALSE(resp->success());
  EXPECT_EQ(resp->read_all(), std::string(R"({"error":"nokey"})"));

  const auto proxied = proxy.heads();
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_TRUE(proxied[0].starts_with("CONNECT model.test:" + std::to_string(server.port()) + " ")) << proxied[0];
  EXPECT_EQ(proxied[0].find("wrong-key"), std::string::npos);  // only inside the tunnel
  const auto served = server.heads();
  ASSERT_EQ(served.size(), 1u);
  // The other half of the check: the key is kept from the proxy but does reach the server.
  EXPECT_NE(served[0].find("Authorization: Bearer wrong-key"), std::string::npos);
}

TEST_F(HttpTls, LoopbackRequestsBypassTheProxy) {
  tls_peers::ConnectProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both variables are set, so a direct connection cannot be explained by a missing proxy setting.
  env_.set("http_proxy", proxy_url);
  env_.set("https_proxy", proxy_url);
  fake::Server server;
  server.then(fake::plain(200, "OK", "{}"));
  server.then(fake::plain(200, "OK", "{}"));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto req = HttpRequest::get("http://" + host + ":" + std::to_string(server.port()) + "/v1/models");
    req.headers.emplace_back("Authorization", "Bearer local-key");
    auto resp = client().send(req);
    ASSERT_TRUE(resp.has_value()) << host << ": " << resp.error().message;
    EXPECT_EQ(resp->status(), 200) << host;
  }
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(proxy.heads().empty());

  // Other hosts still go through it.
  auto remote = client().send(HttpRequest::get("http://model.test:" + std::to_string(server.port()) + "/v1/models"));
  ASSERT_TRUE(remote.has_value()) << remote.error().message;
  // Plain http uses no tunnel, so here the proxy's own 502 is the answer. The full URL in its
  // request line shows that it was asked as a proxy.
  EXPECT_EQ(remote->status(), 502);
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_TRUE(proxy.heads()[0].starts_with("GET http://model.test:")) << proxy.heads()[0];
}
