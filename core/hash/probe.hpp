#pragma once
// A cheap look at the candidates on disk before any of them is read whole: a file whose bucket holds no
// other file it could equal (a lone file beside its own symlinks or hard links, beside names that are
// gone, or beside files that differ in their first or last blocks) needs no full read.
#include <sys/stat.h>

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
  bool same_file(const OnDisk& o) const { return device == o.device && inode == o.inode; }
};

// Opens `name` in the directory open as `dir_fd` (AT_FDCWD for a path) for reading, only when it is a
// regular file: checked before the open without following a final symlink, opened without following
// one and without blocking (a FIFO or a device is never opened for real), and checked again on the
// open descriptor, so a name swapped in between is caught. Returns the descriptor, its `fstat` in
// `st`, or -1 with errno set (EINVAL: not a regular file).
int open_regular_at(int dir_fd, const char* name, struct stat& st);

// A few KiB of a file's content, read before the whole file: two files whose first and last blocks
// differ cannot be equal, and most files of one size that are not copies differ there already.
inline constexpr std::int64_t sample_block = 4096;

struct Sample {
  OnDisk file;                         // from the open file; `regular` false when it could not be read
  std::array<std::uint64_t, 2> key{};  // a 128-bit non-cryptographic hash of the first and the last block,
                                       // or of the whole file up to two blocks: equal keys only make a
                                       // full read worth its cost, they never decide a group
};

// Reads the file's first and last `sample_block` bytes, with the care of a full read
// (`open_regular_at`). Fails to an empty Sample.
Sample sample_file(const std::string& path);
// The same for `name` in the directory open as `dir_fd`, so that only the last component is looked up.
Sample sample_file_at(int dir_fd, const char* name);

// For the candidates in bucket order (`samples[k]` for the k-th id of the buckets taken in order), the
// classes of files that can still be part of a group: regular files of one bucket with the same size
// on disk and the same sample, held by at least two identities (device, inode). Each class lists its
// candidates ascending; classes come in the order of their first candidate. Files whose size changed
// since the scan pair only with files that changed to the same size; equal contents have equal sizes
// and samples, so no group the contents would form is lost.
std::vector<std::vector<std::size_t>> sample_classes(const std::vector<SizeBucket>& buckets,
                                                     const std::vector<Sample>& samples);

}  // namespace core::hash
