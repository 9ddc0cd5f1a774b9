#include "desktop/app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPresented = "presented\n";
// How often a later start looks again while the running app starts or ends.
constexpr auto kRetry = std::chrono::milliseconds(50);

std::string os_error(const std::string& what) { return fmt::format("{}: {}", what, util::io_error_text(errno)); }

// The socket's address, reached through the data folder's descriptor so that neither a long data
// folder path (an address holds 107 bytes) nor a link put in its place between two calls matters.
std::optional<sockaddr_un> socket_address(int dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}/{}", dir, kInstanceSocketName);
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// True when the other end of a connected unix socket runs as this user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Asks the app that holds the lock to present its window; true once it says it did. False when it
// does not listen (starting, or ending) or closed without an answer (ending); waits at most until
// `deadline` for its answer.
bool ask_to_present(int dir, std::chrono::steady_clock::time_point deadline) {
  const auto addr = socket_address(dir);
  if (!addr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && peer_is_this_user(fd)) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[32];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.size() >= kPresented.size()) break;
    }
  }
  ::close(fd);
  return answer.starts_with(kPresented);
}

}  // namespace

SingleInstance SingleInstance::claim(const fs::path& data_dir, std::chrono::milliseconds patience) {
  SingleInstance s;
  const auto unguarded = [&](std::string why) {
    s.close_all();
    s.role_ = Role::Unguarded;
    s.detail_ = std::move(why);
    return std::move(s);
  };
  s.dir_ = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (s.dir_ < 0) return unguarded(os_error(fmt::format("data folder {}", data_dir.string())));
  struct stat st {};
  if (::fstat(s.dir_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return unguarded(fmt::format("data folder {} is not this user's alone", data_dir.string()));
  const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  s.lock_ = ::openat(s.dir_, kInstanceLockName, O_RDWR | O_CREAT | flags, 0600);
  // A disk that takes no writes still holds a lock file made before, and flock works on it.
  if (s.lock_ < 0 && (errno == EROFS || errno == EACCES))
    s.lock_ = ::openat(s.dir_, kInstanceLockName, O_RDONLY | flags);
  if (s.lock_ < 0) return unguarded(os_error(fmt::format("{} in {}", kInstanceLockName, data_dir.string())));
  if (::fstat(s.lock_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return unguarded(fmt::format("{} in {} is no file of this user", kInstanceLockName, data_dir.string()));

  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(s.lock_, LOCK_EX | LOCK_NB) == 0) {
      s.role_ = Role::First;
      s.listen();
      return s;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return unguarded(os_error(fmt::format("flock {}", kInstanceLockName)));
    if (ask_to_present(s.dir_, deadline)) {
      s.close_all();
      s.role_ = Role::HandedOver;
      return s;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      s.close_all();
      s.role_ = Role::NoAnswer;
      s.detail_ = fmt::format("Varnholme already runs on the data folder {} but did not answer", data_dir.string());
      return s;
    }
    std::this_thread::sleep_for(kRetry);
  }
}

void SingleInstance::listen() {
  const auto addr = socket_address(dir_);
  if (!addr) {
    detail_ = "no address for the instance socket";
    return;
  }
  // Whatever is there was left by a process that held the lock before: none can be using it now.
  if (::unlinkat(dir_, kInstanceSocketName, 0) != 0 && errno != ENOENT) {
    detail_ = os_error(fmt::format("remove {}", kInstanceSocketName));
    return;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    detail_ = os_error("instance socket");
    return;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 16) != 0) {
    detail_ = os_error(fmt::format("listen on {}", kInstanceSocketName));
    ::close(fd);
    return;
  }
  // The folder is the user's alone already; the socket is made so too, as every file there.
  (void)::fchmodat(dir_, kInstanceSocketName, 0600, 0);
  listener_ = fd;
}

int SingleInstance::answer_waiting(const std::function<void()>& present) {
  if (listener_ < 0) return 0;
  std::vector<int> waiting;
  for (;;) {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    if (peer_is_this_user(c))
      waiting.push_back(c);
    else
      ::close(c);
  }
  if (waiting.empty()) return 0;
  present();
  for (const int c : waiting) {
    // A fresh socket's buffer takes these few bytes at once; a start that has gone is no matter.
    (void)::send(c, kPresented.data(), kPresented.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(c);
  }
  return static_cast<int>(waiting.size());
}

void SingleInstance::stop_listening() {
  if (listener_ < 0) return;
  ::close(listener_);
  listener_ = -1;
  // Still holding the lock: nobody else has bound this name since.
  ::unlinkat(dir_, kInstanceSocketName, 0);
}

void SingleInstance::close_all() {
  for (int* fd : {&listener_, &lock_, &dir_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : role_(o.role_), detail_(std::move(o.detail_)), dir_(o.dir_), lock_(o.lock_), listener_(o.listener_) {
  o.dir_ = o.lock_ = o.listener_ = -1;
}

SingleInstance& SingleInstance::operator=(SingleInstance&& o) noexcept {
  if (this != &o) {
    close_all();
    role_ = o.role_;
    detail_ = std::move(o.detail_);
    dir_ = o.dir_;
    lock_ = o.lock_;
    listener_ = o.listener_;
    o.dir_ = o.lock_ = o.listener_ = -1;
  }
  return *this;
}

SingleInstance::~SingleInstance() { close_all(); }

}  // namespace desktop
