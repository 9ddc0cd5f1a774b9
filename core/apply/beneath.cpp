#include "core/apply/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace core::apply {
namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
std::atomic<bool> g_stepwise{false};

Sys<Fd> openat2_dir(int dir, const std::string& rel, std::uint64_t resolve) {
  open_how how{};
  // No O_NOFOLLOW: RESOLVE_NO_SYMLINKS refuses a final link with ELOOP, where O_NOFOLLOW would make
  // O_DIRECTORY say ENOTDIR.
  how.flags = kDirFlags;
  how.resolve = resolve;
  const long fd = ::syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  if (fd < 0) return std::unexpected(errno);
  return Fd(static_cast<int>(fd));
}

// One name below `dir`, never following a link.
Sys<Fd> step(int dir, std::string_view name) {
  const std::string n(name);
  const int fd = ::openat(dir, n.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd >= 0) return Fd(fd);
  const int err = errno;
  // O_PATH|O_NOFOLLOW opens a link itself rather than failing; O_DIRECTORY then says ENOTDIR. Tell a
  // link apart so both ways report it alike.
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(ELOOP);
  return std::unexpected(err);
}

template <class F>
Sys<Fd> walk(int dir, std::string_view rel, F&& next) {
  auto cur = step(dir, ".");
  if (!cur) return cur;
  std::size_t at = 0;
  while (at < rel.size()) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view name = rel.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(EXDEV);
    auto child = next(cur->get(), name);
    if (!child) return child;
    cur = std::move(child);
  }
  return cur;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void force_stepwise_for_tests(bool on) { g_stepwise = on; }

Sys<Fd> open_root(const std::string& canonical_root) {
  if (canonical_root.empty() || canonical_root.front() != '/') return std::unexpected(EINVAL);
  auto top = step(AT_FDCWD, "/");
  if (!top) return top;
  return open_dir(top->get(), std::string_view(canonical_root).substr(1));
}

Sys<Fd> open_dir(int dir, std::string_view rel) {
  if (!g_stepwise) {
    auto fd = openat2_dir(dir, std::string(rel), RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd || (fd.error() != ENOSYS && fd.error() != EPERM)) return fd;
    // No openat2 here (an older kernel, or a sandbox that filters it): the same walk by hand.
  }
  return walk(dir, rel, step);
}

Sys<Fd> make_dirs(int dir, std::string_view rel) {
  return walk(dir, rel, [](int parent, std::string_view name) -> Sys<Fd> {
    auto child = step(parent, name);
    if (child || child.error() != ENOENT) return child;
    if (::mkdirat(parent, std::string(name).c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    return step(parent, name);
  });
}

}  // namespace core::apply
