#pragma once
// A cheap look at the candidates on disk before any of them is read whole: a file whose bucket holds no
// other file it could equal (a lone file beside its own symlinks or hard links, beside names that are
// gone, or beside files that differ in their first or last blocks) needs no full read.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hash/types.hpp"

namespace core::hash {

// What the system says of one name: a regular file (not a symlink) with its identity and size, or
// nothing worth reading (gone, unreadable, a symlink, a FIFO, a device, a directory).
struct OnDisk {
  bool regular = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;

  bool operator==(const OnDisk&) const = default;
};

// A few KiB of a file's content, read before the whole file: two files whose first and last blocks
// differ cannot be equal, and most files of one size that are not copies differ there already.
inline constexpr std::int64_t sample_block = 4096;

struct Sample {
  OnDisk file;                          // from the open file; `regular` false when it could not be read
  std::array<unsigned char, 32> key{};  // SHA-256 of the first and the last block, or of the whole file

  // The file was read whole: its key is its SHA-256.
  bool whole() const { return file.size <= 2 * sample_block; }
};

// Reads the file's first and last `sample_block` bytes, with the care of a full read: a regular file
// only, opened without following a final symlink and without blocking. Fails to an empty Sample.
Sample sample_file(const std::string& path);
// The same for `name` in the directory open as `dir_fd`, so that only the last component is looked up.
Sample sample_file_at(int dir_fd, const char* name);

// For the candidates in bucket order (`samples[k]` for the k-th id of the buckets taken in order),
// which can still be part of a group: a regular file is, when its bucket holds another regular file
// with a different identity (device, inode) and the same size on disk and sample. Files whose size
// changed since the scan pair only with files that changed to the same size; equal contents have equal
// sizes and samples, so no group the contents would form is lost.
std::vector<char> worth_hashing(const std::vector<SizeBucket>& buckets, const std::vector<Sample>& samples);

}  // namespace core::hash
