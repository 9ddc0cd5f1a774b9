/*
 * Computes the SHA-256 of one regular file and notes which inode the bytes came from.
 * digest_regular_file does the work: file type checks, then blocks read through a per-thread
 * buffer into one digest context, with a failure at any step giving an error instead of a partial
 * digest. hash_file_sha256_with_progress takes the same path and drops the identity.
 */
#include "core/hash/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace core::hash {

// The static is initialised once even when several threads arrive together. A failed fetch stays
// null for the life of the process, so every later digest fails too.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Error not_regular() { return Error::io_text("not a regular file"); }

Error openssl_failure() { return Error::io_text("sha256 digest failed"); }

}  // namespace

Result<FileDigest> digest_regular_file(const std::string& path, const BlockCallback& on_block) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return fail(Error::io(errno, path));
  if (!S_ISREG(before.st_mode)) return fail(not_regular());

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::io(errno, path));
  FdCloser closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::io(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular());
  FileDigest out;
  // Taken from the open descriptor, not from the lstat above, so the identity belongs to the bytes
  // that are read.
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = sha256_md();
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail(openssl_failure());

  // One buffer per thread: a run hashes many small files, and memory stays at 1 MiB per thread
  // whatever the file sizes.
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[block_size]);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), block_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno, path));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) return fail(openssl_failure());
    // A read may return less than block_size, so the real length is passed on. An empty file never
    // gets here.
    if (on_block) on_block(static_cast<std::uint64_t>(n));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // to_hex reads exactly 32 bytes, so any other length must stop here.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32) return fail(openssl_failure());
  out.hex = to_hex(digest);
  return out;
}

std::string to_hex(const unsigned char* digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (unsigned i = 0; i < 32; ++i) {
    // The high half of the byte comes first: 0xAF becomes "af".
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return hex;
}

Result<std::string> hash_file_sha256_with_progress(const std::string& path, const BlockCallback& on_block) {
  auto d = digest_regular_file(path, on_block);
  if (!d) return fail(std::move(d.error()));
  return std::move(d->hex);
}

}  // namespace core::hash
