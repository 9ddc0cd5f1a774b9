/*
 * Samples candidate files cheaply, then pairs up those whose contents may be equal. Sampling opens
 * a name through open_regular_at, takes the size from the open descriptor, reads the chosen blocks
 * with read_at and hashes them into a key. sample_classes later works on the collected samples
 * alone, without touching the disk, and matches them to buckets purely by position. A failed
 * sample keeps its place with `regular` false, and grouping passes over it.
 */
#include "core/hash/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "core/hash/sha256.hpp"

namespace core::hash {

namespace {

// Reads exactly `len` bytes at `offset`, or fails (a file that shrank meanwhile).
bool read_at(int fd, unsigned char* into, std::size_t len, std::int64_t offset) {
  while (len > 0) {
    // pread may return fewer bytes than asked, so the loop advances all three values; 0 means end
    // of file before `len` bytes and counts as failure.
    ssize_t n = ::pread(fd, into, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    len -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

int open_regular_at(int dir_fd, const char* name, struct stat& st) {
  struct stat before {};
  if (::fstatat(dir_fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISREG(before.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Holds the error across close, which may overwrite errno.
  int failed = 0;
  if (::fstat(fd, &st) != 0) {
    failed = errno;
  } else if (!S_ISREG(st.st_mode)) {
    failed = EINVAL;
  }
  if (failed == 0) return fd;
  ::close(fd);
  errno = failed;
  return -1;
}

std::vector<std::vector<std::size_t>> sample_classes(const std::vector<SizeBucket>& buckets,
                                                     const std::vector<Sample>& samples) {
  std::vector<std::vector<std::size_t>> classes;
  std::vector<std::size_t> order;  // the bucket's regular files, by content key and identity
  auto key = [&](std::size_t k) {
    const Sample& s = samples[k];
    // Size and key come first so that equal samples are adjacent; device and inode then put names
    // of one file side by side, which the identity count below relies on.
    return std::tie(s.file.size, s.key, s.file.device, s.file.inode);
  };
  auto same_content = [&](std::size_t x, std::size_t y) {
    return samples[x].file.size == samples[y].file.size && samples[x].key == samples[y].key;
  };
  std::size_t begin = 0;
  for (const auto& b : buckets) {
    const std::size_t end = std::min(samples.size(), begin + b.node_ids.size());
    order.clear();
    for (std::size_t k = begin; k < end; ++k)
      if (samples[k].file.regular) order.push_back(k);
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return key(x) < key(y); });
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1, identities = 1;
      for (; j < order.size() && same_content(order[j], order[i]); ++j)
        if (!samples[order[j]].file.same_file(samples[order[j - 1]].file)) ++identities;
      // Names with identities A, A, B count 2 and form a class of three; A, A alone count 1 and
      // are dropped.
      if (identities >= 2) {
        classes.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(i),
                             order.begin() + static_cast<std::ptrdiff_t>(j));
        // Back from key order to candidate order, so that front() is the smallest index when the
        // classes are sorted.
        std::sort(classes.back().begin(), classes.back().end());
      }
      i = j;
    }
    begin = end;
  }
  std::sort(classes.begin(), classes.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
  return classes;
}

Sample sample_file(const std::string& path) { return sample_file_at(AT_FDCWD, path.c_str()); }

Sample sample_file_at(int dir_fd, const char* name) {
  struct stat st {};
  const int fd = open_regular_at(dir_fd, name, st);
  if (fd < 0) return {};
  FdCloser closer{fd};

  Sample out;
  out.file = {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
              static_cast<std::int64_t>(st.st_size)};
  const std::int64_t size = out.file.size;
  unsigned char buffer[2 * sample_block];
  std::size_t len = 0;
  // 8192 bytes are read whole; of 8193, the blocks at 0 and 4097 are read and byte 4096 is left
  // out. An empty file reads nothing and hashes zero bytes.
  if (size <= 2 * sample_block) {
    len = static_cast<std::size_t>(size);
    if (!read_at(fd, buffer, len, 0)) return {};
  } else {
    len = 2 * sample_block;
    if (!read_at(fd, buffer, sample_block, 0) || !read_at(fd, buffer + sample_block, sample_block, size - sample_block))
      return {};
  }
  const XXH128_hash_t h = XXH3_128bits(buffer, len);
  out.key = {h.low64, h.high64};
  return out;
}

}  // namespace core::hash
