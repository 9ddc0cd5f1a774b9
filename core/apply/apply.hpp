#pragma once
// Carries out an approved draft on the disk, one action after another. Every action is logged in
// apply_log; a failure does not stop the actions after it; the draft becomes applied only when all
// succeeded. Actions the log already records as done are not carried out again.
// Thread: the caller's; it blocks while the disk work runs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apply/fs_ops.hpp"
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
// `after_trash` is called with each trashed path as soon as that action's outcome is logged, before
// the next action starts: the caller keeps the volume's own index in step one action at a time, so
// that a process ended halfway leaves no trashed file in the duplicate lists. With it, the clean-up
// each volume's index owes is stored with the outcome (index_owed.hpp), for the caller to clear once
// done; without it nothing is owed (the connection's own index was cleaned).
// `follow` is asked to bring the volumes' indexes in step with each move, rename and new folder; a
// volume whose index did not follow is marked as needing a rescan (its last_scan_at cleared).
Result<ApplyReport> apply_draft(Db& db, std::string_view draft_id, const std::vector<std::string>& own_folders = {},
                                const std::function<void(const std::string&)>& after_trash = {},
                                const IndexFollower& follow = {});

// After a start: the trashed paths of applications that did not finish (drafts still approved whose
// log records a trash as done or begun and whose path is gone from the disk), for the caller to clean
// from the volumes' indexes, whose clean-up the ended process may not have reached. Info files that an
// ended process left in the Trashes those actions use are removed on the way.
Result<std::vector<std::string>> interrupted_trashes(Db& db);

}  // namespace core::apply
