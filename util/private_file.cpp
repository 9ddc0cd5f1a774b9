#include "util/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.hpp"

namespace util {

namespace {

std::unexpected<std::string> failure(int errnum) { return std::unexpected(io_error_text(errnum)); }

}  // namespace

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return failure(errno);
  if (::fchmod(fd, 0600) != 0) {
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
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return failure(errno);
  return {};
}

}  // namespace util
