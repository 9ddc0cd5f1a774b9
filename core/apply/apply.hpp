#pragma once
// Carries out an approved draft on the disk, one action after another. Every action is logged in
// apply_log; a failure does not stop the actions after it; the draft becomes applied only when all
// succeeded. Actions the log already records as done are not carried out again.
// Thread: the caller's; it blocks while the disk work runs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"

namespace core::apply {

struct ApplyResult {
  std::size_t action_index = 0;
  bool ok = false;
  std::optional<std::string> error;  // the error's display text; none when ok
  // The checked path that went to the Trash in this call, so the caller can clean the volume's own
  // index (sync_index_after_trash on that index's connection).
  std::optional<std::string> trashed_path;
};

struct ApplyReport {
  std::vector<ApplyResult> results;  // one per action, in action order
  bool ok = true;
};

// Each action's apply_log row is written as "begun" before the action touches the disk and then
// updated to "ok" or "error". An action an earlier call began but never recorded counts as done when
// its effect is on the disk (source gone, destination or Trash entry there); otherwise it runs again.
// `own_folders` (the app's data, config and cache folders) are refused to every action, and so is a
// trash or move of a folder holding one.
// Fails as a whole only for an unreadable or unknown draft, a draft that is not approved
// (DraftNotApproved, nothing written), a failing apply_log write or the final status change; an
// action whose intent could not be written has not run.
Result<ApplyReport> apply_draft(Db& db, std::string_view draft_id, const std::vector<std::string>& own_folders = {});

// After a trash: removes the trashed entry's node (and with it everything below it) from the index held
// by `db`, and every grouped node that reaches the entry through a followed folder link, and rebuilds
// that volume's duplicate groups. The volume is the first of the index whose root holds the path (an
// index file holds its own volume only). A path no volume holds, or an entry the index does not have
// under any name, changes nothing.
Status sync_index_after_trash(Db& db, std::string_view trashed_path);
// The same for several trashed entries, with each changed volume's groups rebuilt once at the end.
Status sync_index_after_trash(Db& db, std::span<const std::string> trashed_paths);

// Walks the names of `rel_path` from the volume root and deletes the node found; none found: nothing.
Status delete_by_rel_path(Db& db, std::int64_t volume_id, std::string_view rel_path);

// The volume's duplicate groups built again from the stored digests, in one transaction.
Status refresh_dup_groups(Db& db, std::int64_t volume_id);

}  // namespace core::apply
