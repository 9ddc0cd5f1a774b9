#include "core/hash/probe.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "core/hash/sha256.hpp"

namespace core::hash {

namespace {

// Marks the files of each bucket that share their key with a file of another identity. `regular(k)`
// says whether candidate k takes part; `key(k)` is a tuple ending with the identity (device, inode),
// whose other fields must be equal for two files to pair.
template <class Regular, class Key>
std::vector<char> pairable(const std::vector<SizeBucket>& buckets, std::size_t n, Regular regular, Key key) {
  std::vector<char> out(n, 0);
  std::vector<std::size_t> order;  // the bucket's files that take part, by key
  std::size_t begin = 0;
  auto content = [&](std::size_t k) {
    auto full = key(k);
    return std::make_pair(std::get<0>(full), std::get<1>(full));
  };
  for (const auto& b : buckets) {
    const std::size_t end = std::min(n, begin + b.node_ids.size());
    order.clear();
    for (std::size_t k = begin; k < end; ++k)
      if (regular(k)) order.push_back(k);
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return key(x) < key(y); });
    for (std::size_t i = 0; i < order.size();) {
      // One content key: its files pair if two identities share it.
      std::size_t j = i + 1, identities = 1;
      for (; j < order.size() && content(order[j]) == content(order[i]); ++j)
        if (key(order[j]) != key(order[j - 1])) ++identities;
      if (identities >= 2)
        for (std::size_t m = i; m < j; ++m) out[order[m]] = 1;
      i = j;
    }
    begin = end;
  }
  return out;
}

// Reads exactly `len` bytes at `offset`, or fails (a file that shrank meanwhile).
bool read_at(int fd, unsigned char* into, std::size_t len, std::int64_t offset) {
  while (len > 0) {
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

std::vector<char> worth_hashing(const std::vector<SizeBucket>& buckets, const std::vector<Sample>& samples) {
  return pairable(
      buckets, samples.size(), [&](std::size_t k) { return samples[k].file.regular; },
      [&](std::size_t k) {
        const Sample& s = samples[k];
        return std::tie(s.file.size, s.key, s.file.device, s.file.inode);
      });
}

Sample sample_file(const std::string& path) { return sample_file_at(AT_FDCWD, path.c_str()); }

Sample sample_file_at(int dir_fd, const char* name) {
  struct stat before {};
  if (::fstatat(dir_fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return {};
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};

  Sample out;
  out.file = {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
              static_cast<std::int64_t>(st.st_size)};
  const std::int64_t size = out.file.size;
  unsigned char buffer[2 * sample_block];
  std::size_t len = 0;
  if (size <= 2 * sample_block) {
    len = static_cast<std::size_t>(size);
    if (!read_at(fd, buffer, len, 0)) return {};
  } else {
    len = 2 * sample_block;
    if (!read_at(fd, buffer, sample_block, 0) || !read_at(fd, buffer + sample_block, sample_block, size - sample_block))
      return {};
  }
  unsigned int key_len = 0;
  const EVP_MD* md = sha256_md();
  if (!md || EVP_Digest(buffer, len, out.key.data(), &key_len, md, nullptr) != 1 || key_len != out.key.size())
    return {};
  return out;
}

}  // namespace core::hash
