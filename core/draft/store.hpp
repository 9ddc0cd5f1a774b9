#pragma once
// The draft store: drafts and their actions in the tables `drafts` and `draft_actions`.
//
// Status machine: proposed → approved → applied; proposed or approved → rejected. Every transition is
// one conditional UPDATE, so of two racing calls only one can win.
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/draft/action.hpp"

namespace core::draft {

struct Draft {
  std::string id;  // UUID v4, lower-case hyphenated
  DraftStatus status = DraftStatus::Proposed;
  std::string summary;  // always computed from actions
  std::vector<Action> actions;
};

// Checks every path against the roots (and the app's own folders, validate.hpp), then writes the draft
// and its actions in one transaction.
Result<Draft> draft_create(Db& db, std::vector<Action> actions, const std::vector<std::string>& root_texts,
                           const std::vector<std::string>& own_folders = {});
Result<Draft> draft_get(Db& db, std::string_view id);
// Newest first; drafts of the same second newest first too.
Result<std::vector<Draft>> draft_list(Db& db);
Status draft_approve(Db& db, std::string_view id);
Status draft_reject(Db& db, std::string_view id);
// approved → applied; InvalidDraftState "cannot apply from {}" when the draft is no longer approved.
Status draft_mark_applied(Db& db, std::string_view id);

// The stored action list: the JSON text of `summary_json` when it reads, else the `draft_actions` rows.
Result<std::vector<Action>> load_actions(Db& db, std::string_view id);

// A random UUID version 4, lower-case hyphenated.
std::string new_uuid_v4();

}  // namespace core::draft
