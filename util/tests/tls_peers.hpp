#pragma once
// Loopback peers for the HTTP client's TLS and proxy tests: a throw-away certificate authority made
// with the openssl tool, a TLS server that answers every request with one fixed answer, and an HTTP
// proxy that tunnels CONNECT to a loopback port whatever host name it is asked for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tls_peers {

namespace fs = std::filesystem;

// A CA, a server certificate it signs for DNS names localhost and model.test, and a second CA that
// signs nothing, all in a fresh temporary folder.
struct TestPki {
  fs::path dir;
  fs::path ca, other_ca, server_cert, server_key;

  TestPki() {
    std::string tmpl = (fs::temp_directory_path() / "varnholme-pki-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    ca = dir / "ca.pem";
    other_ca = dir / "other_ca.pem";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    const std::string d = dir.string();
    const std::string ca_ext = " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign ";
    const std::string cmd =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2"
        " -subj '/CN=Varnholme Test CA'" +
        ca_ext +
        " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other_ca.key -out other_ca.pem"
        " -days 2 -subj '/CN=Varnholme Other CA'" +
        ca_ext +
        " && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj '/CN=model.test' && "
        "printf 'subjectAltName=DNS:model.test,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile server.ext"
        " -out server.pem";
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl could not make the test certificates");
  }
  ~TestPki() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

inline int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts connections on its own thread until destroyed; each one is handled by `serve`.
class Listener {
 public:
  Listener() : fd_(listen_loopback(port_)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  virtual ~Listener() = default;
  int port() const { return port_; }

 protected:
  void start() {
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[0].revents) return;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) serve(conn);
      }
    });
  }
  // Call from the derived destructor, before its members go.
  void stop() {
    char b = 1;
    (void)!::write(stop_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  virtual void serve(int conn) = 0;

  mutable std::mutex mu_;

 private:
  int port_ = 0;
  int fd_;
  int stop_[2]{};
  std::thread thread_;
};

// Bytes up to and including the blank line that ends a request's head.
inline std::string read_head(int fd, auto recv_some) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (recv_some(fd, &c) <= 0) break;
    head += c;
  }
  return head;
}

// Answers every request with `answer` (a whole HTTP/1.1 answer) and records each request head.
class TlsServer : public Listener {
 public:
  TlsServer(const TestPki& pki, std::string answer) : answer_(std::move(answer)) {
    // A client that refuses the certificate closes mid-handshake; OpenSSL's writes must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, pki.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS server cannot load its certificate");
    start();
  }
  ~TlsServer() override {
    stop();
    SSL_CTX_free(ctx_);
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve(int conn) override {
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      std::string head = read_head(conn, [ssl](int, char* c) { return SSL_read(ssl, c, 1); });
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(conn);
  }

  SSL_CTX* ctx_ = nullptr;
  std::string answer_;
  std::vector<std::string> heads_;
};

// An HTTP proxy: CONNECT host:port is tunnelled to 127.0.0.1:port; a plain proxied request is
// recorded and answered 502. Heads of both are recorded.
class ConnectProxy : public Listener {
 public:
  ConnectProxy() { start(); }
  ~ConnectProxy() override { stop(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve(int conn) override {
    std::string head = read_head(conn, [](int fd, char* c) { return ::recv(fd, c, 1, 0); });
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    const auto colon = head.find(':');
    const auto space = head.find(' ', colon == std::string::npos ? 0 : colon);
    if (!head.starts_with("CONNECT ") || colon == std::string::npos || space == std::string::npos) {
      const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(conn, refused.data(), refused.size(), MSG_NOSIGNAL);
      ::close(conn);
      return;
    }
    int target_port = std::atoi(head.substr(colon + 1, space - colon - 1).c_str());
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::send(conn, ok.data(), ok.size(), MSG_NOSIGNAL);
      relay(conn, up);
    }
    ::close(up);
    ::close(conn);
  }

  static void relay(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 5000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::vector<std::string> heads_;
};

// Sets environment variables for one scope and puts the old values back afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tls_peers
