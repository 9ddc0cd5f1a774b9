#pragma once
// Folders opened beneath a volume root's descriptor. An action checks its path as text first; then it
// reaches the entry again from the root's descriptor, one real folder after another, and acts on
// (parent descriptor, name). A folder swapped for a symbolic link after the check stops the walk
// instead of leading it outside the root.
#include <expected>
#include <string>
#include <string_view>

namespace core::apply {

// An owned descriptor; closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The errno of a failed step.
template <class T>
using Sys = std::expected<T, int>;

// Opens a canonical absolute folder path; a symbolic link anywhere on it fails with ELOOP.
Sys<Fd> open_root(const std::string& canonical_root);

// Opens the folder `rel` ('/'-separated names, no "." or "..", may be empty for `dir` itself) beneath
// `dir`. Every name must be a real folder: a symbolic link gives ELOOP, a file ENOTDIR, a missing name
// ENOENT. Uses openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or one O_NOFOLLOW step per name where the
// kernel lacks it.
Sys<Fd> open_dir(int dir, std::string_view rel);

// The same, creating each missing folder on the way (mode 0777 less the umask). A name that exists must
// be a real folder.
Sys<Fd> make_dirs(int dir, std::string_view rel);

// Steps one name at a time even where openat2 exists, so tests can cover the older kernels' path.
void force_stepwise_for_tests(bool on);

}  // namespace core::apply
