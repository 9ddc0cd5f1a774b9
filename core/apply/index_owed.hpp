#pragma once
// What a volume's index still owes the disk after a draft's action: an entry the Trash took that the
// index may still list. Kept in the registry with the action's log row, so that a process that ends
// before the index is brought in step (a job held the volume, the process died) leaves the work to the
// next start instead of losing it. Settled rows are cleared.
// Thread: the caller's, on its own registry connection.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"

namespace core::apply {

// The kind of change a row owes. Only trashes are recorded; a move's or a folder's change would be a
// kind of its own with `to` naming the destination.
inline constexpr std::string_view kOwedTrash = "trash";

struct OwedChange {
  std::int64_t id = 0;  // the row; 0 for a change found some other way and never stored
  std::int64_t volume_id = 0;
  std::string kind;
  std::string path;               // the resolved path the action worked on
  std::optional<std::string> to;  // none for a trash
};

// The trash of `path` as owed to every volume whose root holds it (volumes may nest), not stored.
// Errors: the registry's.
Result<std::vector<OwedChange>> trash_owed_to_volumes(Db& registry, std::string_view path);

// Stores the changes (their ids are set). Meant to run inside the transaction that records the
// action as done. Errors: Sqlite.
Status store_owed(Db& registry, std::vector<OwedChange>& changes);

// The stored changes, oldest first; only those naming `path` when given. A file that never had the
// table (an older registry opened read-only) owes nothing.
Result<std::vector<OwedChange>> owed_changes(Db& registry, std::optional<std::string_view> path = std::nullopt);

// Deletes the rows; ids of 0 or of rows already gone are passed over.
Status clear_owed(Db& registry, std::span<const std::int64_t> ids);

// The newest row owed to the volume, 0 when none: a walk that begins after it cannot see what it names.
Result<std::int64_t> last_owed_id(Db& registry, std::int64_t volume_id);

// Deletes the volume's rows up to and including `last_id` (a new walk of the volume settled them).
Status clear_owed_through(Db& registry, std::int64_t volume_id, std::int64_t last_id);

}  // namespace core::apply
