#pragma once
// A cheap look at the candidates on disk before any of them is read: a size bucket whose files cannot
// pair any more (a lone file beside its own symlinks or hard links, or beside names that are gone)
// needs no reading at all.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hash/types.hpp"

namespace core::hash {

// What lstat says of one name: a regular file (not a symlink) with its identity and size, or nothing
// worth reading (gone, unreadable, a symlink, a FIFO, a device, a directory).
struct OnDisk {
  bool regular = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;

  bool operator==(const OnDisk&) const = default;
};

OnDisk look_on_disk(const std::string& path);

// For the candidates in bucket order (`seen[k]` for the k-th id of the buckets taken in order), which
// can still be part of a group: a regular file is, when its bucket holds another regular file of the
// same size on disk with a different identity (device, inode). Files whose size changed since the
// scan pair only with files that changed to the same size; equal contents have equal sizes, so no
// group the contents would form is lost.
std::vector<char> worth_reading(const std::vector<SizeBucket>& buckets, const std::vector<OnDisk>& seen);

// A few KiB of a file's content, read before the whole file: two files whose first and last blocks
// differ cannot be equal, and most files of one size that are not copies differ there already.
inline constexpr std::int64_t sample_block = 4096;

struct Sample {
  OnDisk file;                          // from the open file; `regular` false when it could not be read
  std::array<unsigned char, 32> key{};  // SHA-256 of the first and the last block (the whole file when small)
};

// Reads the file's first and last `sample_block` bytes, with the care of a full read: a regular file
// only, opened without following a final symlink and without blocking. Fails to an empty Sample.
Sample sample_file(const std::string& path);

// Of the candidates marked in `read`, which can still be part of a group once their samples are known:
// a file is, when its bucket holds a file of another identity with the same size and the same sample.
// Equal contents give equal samples, so no group the contents would form is lost.
std::vector<char> worth_hashing(const std::vector<SizeBucket>& buckets, const std::vector<Sample>& samples);

}  // namespace core::hash
