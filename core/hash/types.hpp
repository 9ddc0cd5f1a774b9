#pragma once
// Records of the duplicate finder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::hash {

// One file size shared by several files of a volume.
struct SizeBucket {
  std::int64_t size = 0;
  std::vector<std::int64_t> node_ids;  // ascending, at least two

  bool operator==(const SizeBucket&) const = default;
};

// One stored duplicate group.
struct DupGroup {
  std::int64_t id = 0;
  std::int64_t size = 0;  // bytes of each file
  std::string hash;       // the shared hex digest
  std::int64_t file_count = 0;
  std::int64_t reclaimable = 0;  // size × (file_count − 1)

  bool operator==(const DupGroup&) const = default;
};

// One file of a duplicate group.
struct DupFile {
  std::int64_t node_id = 0;
  std::string path;   // absolute, UTF-8
  std::string mtime;  // seconds since the epoch in decimal; empty when the node has none
  std::int64_t size = 0;

  bool operator==(const DupFile&) const = default;
};

// One progress report of a hashing run.
struct HashProgress {
  std::string message;       // "hashing", "hashed {}", "skip {}", "cancelled", "done"
  std::optional<float> pct;  // always present: files_done ÷ files_total × 100, 100 when there is nothing to do
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;

  bool operator==(const HashProgress&) const = default;
};

}  // namespace core::hash
