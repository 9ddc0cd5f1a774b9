#pragma once
// SHA-256 of one file on disk, read in 1 MiB blocks through one buffer.
#include <cstdint>
#include <functional>
#include <string>

#include <openssl/evp.h>
#include <unistd.h>

#include "core/db/error.hpp"

namespace core::hash {

inline constexpr std::size_t block_size = 1024 * 1024;

// SHA-256, fetched once: an implicit fetch on every EVP_DigestInit_ex costs a provider lookup per file.
const EVP_MD* sha256_md();

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Called with the length of each block once it has gone into the digest.
using BlockCallback = std::function<void(std::uint64_t)>;

// What a hashing run needs to know about the file it actually read: its digest and its identity, so
// that two names of one inode (hard links) count as one file.
struct FileDigest {
  std::string hex;  // 64 lower-case hexadecimal digits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Only a regular file is read: a symlink, FIFO, socket or device gives Io without blocking and without
// a single read. The file is checked before it is opened (lstat), opened without following a final
// symlink and without blocking, and checked again on the open descriptor (fstat), so a name swapped
// in between is caught.
Result<FileDigest> digest_regular_file(const std::string& path, const BlockCallback& on_block);

// A 32-byte digest as 64 lower-case hexadecimal digits.
std::string to_hex(const unsigned char* digest);

// The digest as 64 lower-case hexadecimal digits, or Io.
Result<std::string> hash_file_sha256_with_progress(const std::string& path, const BlockCallback& on_block);

}  // namespace core::hash
