#include "core/apply/apply.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/apply/fs_ops.hpp"
#include "core/apply/index_owed.hpp"
#include "core/apply/index_sync.hpp"
#include "core/apply/step_hook.hpp"
#include "core/apply/trash.hpp"
#include "core/draft/store.hpp"
#include "core/security/allowlist.hpp"

namespace core::apply {
namespace {

// The result of an apply_log row between the intent and the outcome.
constexpr const char* kBegun = "begun";

// What earlier calls recorded for this draft: actions done, and actions begun whose outcome was never
// written (the process ended, or the disk filled, between the action and its record).
struct Recorded {
  std::set<std::int64_t> done, begun;
};

Result<Recorded> recorded_actions(Db& db, std::string_view draft_id) {
  auto stmt = db.prepare("SELECT action_id, result FROM apply_log WHERE draft_id = ?1 AND action_id IS NOT NULL");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, draft_id);
  Recorded out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    const std::string result = stmt->col_text(1);
    if (result == "ok")
      out.done.insert(stmt->col_i64(0));
    else if (result == kBegun)
      out.begun.insert(stmt->col_i64(0));
  }
}

// The intent, written before the action touches the disk; answers its row id.
Result<std::int64_t> log_intent(Db& db, std::string_view draft_id, std::size_t index) {
  auto stmt = db.cached("INSERT INTO apply_log (draft_id, action_id, result, error) VALUES (?1, ?2, ?3, NULL)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, draft_id).bind(2, static_cast<std::int64_t>(index)).bind(3, kBegun);
  if (auto s = stmt->run(); !s) return fail(std::move(s.error()));
  return sqlite3_last_insert_rowid(db.raw());
}

Status log_outcome(Db& db, std::int64_t row, const Status& outcome) {
  auto stmt = db.cached("UPDATE apply_log SET result = ?1, error = ?2 WHERE id = ?3");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, outcome ? "ok" : "error");
  if (outcome)
    stmt->bind_null(2);
  else
    stmt->bind(2, outcome.error().text());
  stmt->bind(3, row);
  return stmt->run();
}

// The outcome, and for a trash what the volumes' indexes now owe, in one step: a process that ends
// after it leaves the clean-up on record for the next start, one that ends before it leaves the
// action begun, which the next start looks at too.
Status log_outcome_and_owed(Db& db, std::int64_t row, const Status& outcome, const ApplyResult& result, bool owe) {
  std::vector<OwedChange> owed;
  if (owe && outcome && result.trashed_path) {
    auto found = trash_owed_to_volumes(db, *result.trashed_path);
    if (!found) return fail(std::move(found.error()));
    owed = std::move(*found);
  }
  if (owed.empty()) return log_outcome(db, row, outcome);
  auto tx = db::Transaction::begin_immediate(db);
  if (!tx) return fail(std::move(tx.error()));
  if (auto s = log_outcome(db, row, outcome); !s) return s;
  if (auto s = store_owed(db, owed); !s) return s;
  return tx->commit();
}

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status trash_one(Db& db, const draft::Trash& action, const security::OwnFolders& own, ApplyResult& result) {
  auto place = locate(db, action.path, own, true);
  if (!place) return fail(std::move(place.error()));
  auto parent = open_parent(*place);
  if (!parent && parent.error() == ELOOP) return fail(Error::path_escapes_root(action.path));
  if (!parent) return fail(Error::not_found(fmt::format("path missing: {}", place->path)));
  if (auto s = trash_entry(parent->get(), place->name, place->path); !s) return s;
  result.trashed_path = place->path;
  // The item is in the Trash whatever the index says; a failed clean-up leaves a stale row only.
  if (auto s = sync_index_after_trash(db, place->path); !s)
    fmt::print(stderr, "varnholme apply: index not cleaned after trashing {}: {}\n", place->path, s.error().text());
  return {};
}

Status carry_out(Db& db, const draft::Action& action, const security::OwnFolders& own, ApplyResult& result,
                 const IndexFollower& follow) {
  if (auto* t = std::get_if<draft::Trash>(&action)) return trash_one(db, *t, own, result);
  if (auto* m = std::get_if<draft::Move>(&action)) return apply_rename_or_move(db, m->from, m->to, own, follow);
  if (auto* r = std::get_if<draft::Rename>(&action)) return apply_rename_or_move(db, r->from, r->to, own, follow);
  return apply_mkdir(db, std::get<draft::Mkdir>(action).path, own, follow);
}

// For an action begun by an earlier call and never recorded: true when its effect is already on the
// disk (the source gone and the destination, or a Trash entry naming it, there). A created folder is
// simply made again.
bool already_done(Db& db, const draft::Action& action, ApplyResult& result, const IndexFollower& follow) {
  if (auto* t = std::get_if<draft::Trash>(&action)) {
    auto path = resolve_action_path(db, t->path);
    if (!path || lexists(*path) || !trash_holds(*path)) return false;
    result.trashed_path = *path;
    return true;
  }
  const draft::Move* move = std::get_if<draft::Move>(&action);
  draft::Move renamed;
  if (auto* r = std::get_if<draft::Rename>(&action)) {
    renamed = {r->from, r->to};
    move = &renamed;
  }
  if (!move) return false;
  auto from = resolve_action_path(db, move->from);
  auto to = resolve_action_path(db, move->to);
  if (!from || !to || lexists(*from) || !lexists(*to)) return false;
  // The process that moved it ended before the index followed or the volume was marked.
  if (auto s = follow_or_mark(db, {*from, *to}, follow); !s)
    fmt::print(stderr, "varnholme apply: volume not marked after moving {}: {}\n", *from, s.error().text());
  return true;
}

}  // namespace

Result<ApplyReport> apply_draft(Db& db, std::string_view draft_id, const std::vector<std::string>& own_folders,
                                const std::function<void(const std::string&)>& after_trash,
                                const IndexFollower& follow) {
  auto draft = draft::draft_get(db, draft_id);
  if (!draft) return fail(std::move(draft.error()));
  if (draft->status != draft::DraftStatus::Approved) return fail(Error::draft_not_approved());
  auto recorded = recorded_actions(db, draft_id);
  if (!recorded) return fail(std::move(recorded.error()));
  const security::OwnFolders own = security::canonical_folders(own_folders);

  ApplyReport report;
  for (std::size_t i = 0; i < draft->actions.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    ApplyResult result;
    result.action_index = i;
    if (recorded->done.contains(index)) {
      // Done by an earlier call; doing it again would fail or repeat it.
      result.ok = true;
      report.results.push_back(std::move(result));
      continue;
    }
    // No action touches the disk before its intent is on record, so none can be done and forgotten.
    auto row = log_intent(db, draft_id, i);
    if (!row) return fail(std::move(row.error()));
    Status outcome;
    if (!(recorded->begun.contains(index) && already_done(db, draft->actions[i], result, follow)))
      outcome = carry_out(db, draft->actions[i], own, result, follow);
    step_reached("action-done");
    if (auto logged = log_outcome_and_owed(db, *row, outcome, result, bool(after_trash)); !logged)
      return fail(std::move(logged.error()));
    step_reached("action-logged");
    if (result.trashed_path && after_trash) {
      after_trash(*result.trashed_path);
      step_reached("index-synced");
    }
    result.ok = outcome.has_value();
    if (!outcome) result.error = outcome.error().text();
    report.ok = report.ok && result.ok;
    report.results.push_back(std::move(result));
  }
  if (report.ok)
    if (auto s = draft::draft_mark_applied(db, draft_id); !s) return fail(std::move(s.error()));
  return report;
}

Result<std::vector<std::string>> interrupted_trashes(Db& db) {
  auto drafts = draft::draft_list(db);
  if (!drafts) return fail(std::move(drafts.error()));
  std::vector<std::string> out;
  for (const auto& d : *drafts) {
    if (d.status != draft::DraftStatus::Approved) continue;
    auto recorded = recorded_actions(db, d.id);
    if (!recorded) return fail(std::move(recorded.error()));
    for (std::size_t i = 0; i < d.actions.size(); ++i) {
      const auto* t = std::get_if<draft::Trash>(&d.actions[i]);
      const auto index = static_cast<std::int64_t>(i);
      const bool begun = recorded->begun.contains(index);
      if (!t || (!begun && !recorded->done.contains(index))) continue;
      auto path = resolve_action_path(db, t->path);
      if (!path) continue;
      if (begun) remove_stray_info(*path);
      // A path that is there again is a new entry the index may rightly hold.
      if (!lexists(*path)) out.push_back(std::move(*path));
    }
  }
  return out;
}

}  // namespace core::apply
