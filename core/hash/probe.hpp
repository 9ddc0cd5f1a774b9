#pragma once
// A cheap look at the candidates on disk before any of them is read: a size bucket whose files cannot
// pair any more (a lone file beside its own symlinks or hard links, or beside names that are gone)
// needs no reading at all.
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

}  // namespace core::hash
