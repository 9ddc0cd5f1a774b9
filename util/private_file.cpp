/*
 * Writes the user's files and folders so that group and others have no access, and reports
 * failures as the text of the errno value. write_private_file overwrites in place, while
 * replace_private_file fills a temporary file and renames it at the end, so readers see the old or
 * the new contents whole. tighten_tree reports nothing and simply moves on.
 */
#include "util/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/text.hpp"

namespace util {

namespace {

std::unexpected<std::string> failure(int errnum) { return std::unexpected(io_error_text(errnum)); }

}  // namespace

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view contents) {
  // Never through a link: the file is the user's own, and a link there may lead anywhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(errno);
  // The mode given to open counts only for a new file; an existing one is narrowed here, before
  // any contents go in.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return failure(e);
  }
  std::string_view left = contents;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return failure(e);
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return failure(errno);
  return {};
}

std::expected<void, std::string> replace_private_file(const std::filesystem::path& path, std::string_view contents) {
  // The temporary file sits beside the target, since rename cannot cross file systems.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return failure(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(err);
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::string_view left = contents;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // From here the fail helper no longer fits: the descriptor is already given up and must not be
  // closed twice.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failure(err);
  }
  return {};
}

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure(ec.value());
  if (::chmod(dir.c_str(), 0700) != 0) return failure(errno);
  return {};
}

void tighten_tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) == 0) continue;
    // A 0644 file becomes 0600 and a 0755 file 0700. A 0550 folder becomes 0700 before the next
    // increment has to open it.
    const mode_t wanted = S_ISDIR(st.st_mode) ? (st.st_mode & 0700) | 0700 : st.st_mode & 0700;
    // Best effort: an entry that cannot be changed keeps its mode; its folder is closed all the same.
    (void)::chmod(it->path().c_str(), wanted);
  }
}

}  // namespace util
