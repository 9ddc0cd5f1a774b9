#pragma once
// Plain records that cross the index engine's boundary.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {

// One registered root folder.
struct Volume {
  std::int64_t id = 0;
  std::string root_path;
  std::optional<std::string> label;
  std::optional<std::string> last_scan_at;  // SQLite datetime('now') text, UTC

  bool operator==(const Volume&) const = default;
};

// One file or directory to store in `nodes`. The volume id is an argument of the insert.
struct NewNode {
  std::optional<std::int64_t> parent_id;  // none: directly under the volume root
  std::string name;                       // never empty
  bool is_dir = false;
  std::int64_t size_logical = 0;
  std::optional<std::uint64_t> size_allocated;  // stored with the same 64 bits as a signed integer
  std::optional<std::int64_t> mtime;
  std::optional<std::int64_t> ctime;
  std::optional<std::int64_t> inode;
  std::optional<std::int32_t> nlink;
  std::int64_t scan_gen = 0;
  std::optional<std::string> rel_path;  // derived from the parent chain when none; only its hash is stored
  // db::path_hash of the relative path, from a caller that has it; wins over rel_path
  std::optional<std::int64_t> path_hash;
  std::optional<std::int32_t> depth;  // derived from the parent when none
};

// One listed or found node.
struct ChildRow {
  std::int64_t id = 0;
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;                   // a directory's aggregate total (0 without one); a file's own size
  std::optional<std::int64_t> file_count;  // a directory's aggregate file count; none for a file
  std::string path;                        // relative to the volume root
  // A file with several names whose bytes are counted under another of them: it adds nothing to the
  // totals of the folders above it.
  bool counted_elsewhere = false;

  bool operator==(const ChildRow&) const = default;
};

// A folder's listing and the folder as a whole, which the listing may show only in part.
struct FolderListing {
  std::vector<ChildRow> rows;
  std::int64_t entries = 0;          // every direct child, listed or not
  std::optional<std::int64_t> size;  // the bytes below it as its totals count them; none without an aggregate
};

}  // namespace core

namespace core::db {
using core::ChildRow;
using core::NewNode;
using core::Volume;
}  // namespace core::db
