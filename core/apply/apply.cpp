#include "core/apply/apply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/apply/fs_ops.hpp"
#include "core/apply/link_aliases.hpp"
#include "core/apply/trash.hpp"
#include "core/draft/store.hpp"
#include "core/hash/groups.hpp"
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

Status carry_out(Db& db, const draft::Action& action, const security::OwnFolders& own, ApplyResult& result) {
  if (auto* t = std::get_if<draft::Trash>(&action)) return trash_one(db, *t, own, result);
  if (auto* m = std::get_if<draft::Move>(&action)) return apply_rename_or_move(db, m->from, m->to, own);
  if (auto* r = std::get_if<draft::Rename>(&action)) return apply_rename_or_move(db, r->from, r->to, own);
  return apply_mkdir(db, std::get<draft::Mkdir>(action).path, own);
}

// For an action begun by an earlier call and never recorded: true when its effect is already on the
// disk (the source gone and the destination, or a Trash entry naming it, there). A created folder is
// simply made again.
bool already_done(Db& db, const draft::Action& action, ApplyResult& result) {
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
  return from && to && !lexists(*from) && lexists(*to);
}

// Removes a node, everything under it and their digests and aggregate rows, as the foreign keys'
// cascades would. The cascade itself finds each deleted row's children by searching the whole node
// table, since no index starts with parent_id: a folder of a few hundred entries took 40 s in an
// index of a million. The subtree is found through the sibling index instead and deleted row by row
// with the foreign keys off. Inside a caller's transaction they cannot be switched, so the cascade
// does the work there.
Status delete_subtree(Db& db, std::int64_t volume_id, std::int64_t node_id) {
  if (!sqlite3_get_autocommit(db.raw())) {
    auto del = db.prepare("DELETE FROM nodes WHERE id = ?1");
    if (!del) return fail(std::move(del.error()));
    del->bind(1, node_id);
    return del->run();
  }
  return db::with_foreign_keys_off(db, [&]() -> Status {
    auto tx = db::Transaction::begin(db);
    if (!tx) return fail(std::move(tx.error()));
    std::vector<std::int64_t> ids;
    {
      // UNION, not UNION ALL: a damaged index whose parents loop still ends.
      auto st = db.prepare(
          "WITH RECURSIVE sub(id) AS (SELECT ?2 UNION "
          "SELECT n.id FROM sub JOIN nodes n INDEXED BY idx_nodes_sibling_name "
          "ON n.volume_id = ?1 AND ifnull(n.parent_id, -1) = sub.id) "
          "SELECT id FROM sub");
      if (!st) return fail(std::move(st.error()));
      st->bind(1, volume_id).bind(2, node_id);
      while (true) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        ids.push_back(st->col_i64(0));
      }
    }
    for (const char* sql : {"DELETE FROM file_hashes WHERE node_id = ?1",
                            "DELETE FROM dir_aggregates WHERE node_id = ?1", "DELETE FROM nodes WHERE id = ?1"}) {
      auto st = db.prepare(sql);
      if (!st) return fail(std::move(st.error()));
      for (std::int64_t id : ids) {
        st->reset();
        st->bind(1, id);
        if (auto s = st->run(); !s) return s;
      }
    }
    return tx->commit();
  });
}

// true when a node was found and deleted.
Result<bool> delete_node_at(Db& db, std::int64_t volume_id, std::string_view rel_path) {
  std::optional<std::int64_t> parent;
  bool any = false;
  auto find =
      db.prepare("SELECT id FROM nodes WHERE volume_id = ?1 AND name = ?2 AND ifnull(parent_id, -1) = ifnull(?3, -1)");
  if (!find) return fail(std::move(find.error()));
  std::size_t at = 0;
  while (at <= rel_path.size()) {
    std::size_t slash = rel_path.find('/', at);
    if (slash == std::string_view::npos) slash = rel_path.size();
    std::string_view name = rel_path.substr(at, slash - at);
    at = slash + 1;
    if (name.empty()) continue;
    find->reset();
    find->bind(1, volume_id).bind(2, name).bind(3, parent);
    auto row = find->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return false;
    parent = find->col_i64(0);
    any = true;
  }
  if (!any) return false;
  if (auto s = delete_subtree(db, volume_id, *parent); !s) return fail(std::move(s.error()));
  return true;
}

}  // namespace

Result<ApplyReport> apply_draft(Db& db, std::string_view draft_id, const std::vector<std::string>& own_folders) {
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
    if (!(recorded->begun.contains(index) && already_done(db, draft->actions[i], result)))
      outcome = carry_out(db, draft->actions[i], own, result);
    if (auto logged = log_outcome(db, *row, outcome); !logged) return fail(std::move(logged.error()));
    result.ok = outcome.has_value();
    if (!outcome) result.error = outcome.error().text();
    report.ok = report.ok && result.ok;
    report.results.push_back(std::move(result));
  }
  if (report.ok)
    if (auto s = draft::draft_mark_applied(db, draft_id); !s) return fail(std::move(s.error()));
  return report;
}

Status sync_index_after_trash(Db& db, std::string_view trashed_path) {
  const std::string one(trashed_path);
  return sync_index_after_trash(db, std::span<const std::string>(&one, 1));
}

Status sync_index_after_trash(Db& db, std::span<const std::string> trashed_paths) {
  auto volumes = db.list_volumes();
  if (!volumes) return fail(std::move(volumes.error()));
  // Each volume's groups are rebuilt once, after its last node went: a rebuild reads every digest.
  std::vector<std::int64_t> changed;
  auto refresh_changed = [&]() -> Status {
    for (std::int64_t id : changed)
      if (auto s = refresh_dup_groups(db, id); !s) return s;
    return {};
  };
  // What went before is still brought up to date; the first failure is the one returned.
  auto refresh_and_fail = [&](Error e) -> Status {
    if (auto s = refresh_changed(); !s)
      fmt::print(stderr, "varnholme apply: duplicate groups not refreshed: {}\n", s.error().text());
    return fail(std::move(e));
  };
  auto mark_changed = [&](std::int64_t id) {
    if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
  };
  std::vector<std::pair<const Volume*, std::vector<std::string>>> held;  // volume, the trashed paths it holds
  for (const auto& path : trashed_paths) {
    for (const auto& v : *volumes) {
      // The stored root text first; its canonical form too, since the trashed path is canonical.
      auto rel = security::relative_under_root(path, v.root_path);
      if (!rel)
        if (auto canon = security::canonical_path(v.root_path)) rel = security::relative_under_root(path, *canon);
      if (!rel) continue;
      auto deleted = delete_node_at(db, v.id, *rel);
      if (!deleted) return refresh_and_fail(std::move(deleted.error()));
      if (*deleted) mark_changed(v.id);
      auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == &v; });
      if (it == held.end()) it = held.insert(held.end(), {&v, {}});
      it->second.push_back(path);
      break;
    }
  }
  // The same files under the names of followed folder links leave the groups too.
  for (const auto& [volume, paths] : held) {
    auto aliases = grouped_names_of_trashed(db, volume->id, volume->root_path, paths);
    if (!aliases) return refresh_and_fail(std::move(aliases.error()));
    for (std::int64_t id : *aliases) {
      if (auto s = delete_subtree(db, volume->id, id); !s) return refresh_and_fail(std::move(s.error()));
      mark_changed(volume->id);
    }
  }
  return refresh_changed();
}

Status delete_by_rel_path(Db& db, std::int64_t volume_id, std::string_view rel_path) {
  auto deleted = delete_node_at(db, volume_id, rel_path);
  if (!deleted) return fail(std::move(deleted.error()));
  return {};
}

Status refresh_dup_groups(Db& db, std::int64_t volume_id) {
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  auto del = db.prepare("DELETE FROM dup_groups WHERE volume_id = ?1");
  if (!del) return fail(std::move(del.error()));
  del->bind(1, volume_id);
  if (auto s = del->run(); !s) return s;
  if (auto s = hash::rebuild_dup_groups(db, volume_id); !s) return s;
  return tx->commit();
}

}  // namespace core::apply
