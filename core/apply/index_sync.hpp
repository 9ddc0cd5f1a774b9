#pragma once
// Keeps an index in step with the disk after entries went to the Trash: their nodes leave it, the
// totals of the folders above them lose their share, and the duplicate groups they were in are counted
// again from the digests left. No file is touched here.
// Thread: the caller's, on the index's own connection.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/db/db.hpp"

namespace core::apply {

// After a trash: removes the trashed entry's node (and with it everything below it) from the index held
// by `db`, and every hashed node of the same content that reaches the entry through a followed folder
// link, and brings the duplicate groups of the removed files up to date (a group left with one file
// goes). A file with several names whose carrying name went is carried by the first of its names left.
// The volume is the first of the index whose root holds the path (an index file holds its own volume
// only). A path no volume holds, or an entry the index does not have under any name, changes nothing.
// The work follows what was trashed: no read goes over the whole index.
Status sync_index_after_trash(Db& db, std::string_view trashed_path);
// The same for several trashed entries, with each changed volume's groups brought up to date once at the end.
Status sync_index_after_trash(Db& db, std::span<const std::string> trashed_paths);

// Walks the names of `rel_path` from the volume root and deletes the node found; none found: nothing.
Status delete_by_rel_path(Db& db, std::int64_t volume_id, std::string_view rel_path);

// What passing on the bytes of trashed carrying names read: node rows and the paths made of them.
struct CarrierWork {
  std::uint64_t rows = 0;
  std::uint64_t paths = 0;
};
// Tests hold that work in proportion to what was trashed; nullptr (the default) counts nothing.
// Thread: set before the work starts.
void count_carrier_work(CarrierWork* counter);

// The volume's duplicate groups built again from the stored digests, in one transaction.
Status refresh_dup_groups(Db& db, std::int64_t volume_id);

}  // namespace core::apply
