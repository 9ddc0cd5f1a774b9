/*
 * Builds, stores, reads and deletes the rows of index_owed. A trash becomes one change per volume
 * in trash_owed_to_volumes, store_owed writes them and fills in their ids, and clear_owed deletes
 * by those ids. For a whole walk, last_owed_id is meant to be read before it begins and handed to
 * clear_owed_through afterwards, so that later rows stay owed.
 */
#include "core/apply/index_owed.hpp"

#include <utility>

#include "core/db/migrate.hpp"
#include "core/security/allowlist.hpp"

namespace core::apply {
namespace {

constexpr std::string_view kTable = "index_owed";

// Reads by position, so the SELECT must give id, volume_id, kind, path and to_path in this order.
Result<std::vector<OwedChange>> read_rows(db::Stmt& st) {
  std::vector<OwedChange> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    OwedChange c;
    c.id = st.col_i64(0);
    c.volume_id = st.col_i64(1);
    c.kind = st.col_text(2);
    c.path = st.col_text(3);
    if (!st.col_null(4)) c.to = st.col_text(4);
    out.push_back(std::move(c));
  }
}

}  // namespace

Result<std::vector<OwedChange>> trash_owed_to_volumes(Db& registry, std::string_view path) {
  auto volumes = registry.list_volumes();
  if (!volumes) return fail(std::move(volumes.error()));
  std::vector<OwedChange> out;
  for (const auto& v : *volumes) {
    // The stored root text first; its canonical form too, since the trashed path is canonical.
    bool holds = security::is_path_strictly_under_root(path, v.root_path);
    if (!holds)
      if (auto canon = security::canonical_path(v.root_path))
        holds = security::is_path_strictly_under_root(path, *canon);
    // With roots /a and /a/b, the path /a/b/c gives two changes; the path /a/b gives one, for /a,
    // since a root is not strictly under itself.
    if (holds) out.push_back({0, v.id, std::string(kOwedTrash), std::string(path), std::nullopt});
  }
  return out;
}

Status store_owed(Db& registry, std::vector<OwedChange>& changes) {
  if (changes.empty()) return {};
  auto st = registry.cached("INSERT INTO index_owed (volume_id, kind, path, to_path) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return fail(std::move(st.error()));
  for (auto& c : changes) {
    st->reset();
    st->bind(1, c.volume_id).bind(2, c.kind).bind(3, c.path);
    if (c.to)
      st->bind(4, *c.to);
    else
      st->bind_null(4);
    if (auto s = st->run(); !s) return s;
    // Read before the next insert on this connection replaces it. If a later row fails, the
    // earlier ones keep their ids, so the caller must roll back and drop them.
    c.id = sqlite3_last_insert_rowid(registry.raw());
  }
  return {};
}

Result<std::vector<OwedChange>> owed_changes(Db& registry, std::optional<std::string_view> path) {
  auto exists = db::table_exists(registry, kTable);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return std::vector<OwedChange>{};
  // A null ?1 selects every row; otherwise the path must match the stored text exactly.
  auto st = registry.prepare(
      "SELECT id, volume_id, kind, path, to_path FROM index_owed WHERE ?1 IS NULL OR path = ?1 ORDER BY id");
  if (!st) return fail(std::move(st.error()));
  if (path)
    st->bind(1, *path);
  else
    st->bind_null(1);
  return read_rows(*st);
}

Status clear_owed(Db& registry, std::span<const std::int64_t> ids) {
  auto st = registry.cached("DELETE FROM index_owed WHERE id = ?1");
  if (!st) return fail(std::move(st.error()));
  for (std::int64_t id : ids) {
    if (id == 0) continue;
    st->reset();
    st->bind(1, id);
    if (auto s = st->run(); !s) return s;
  }
  return {};
}

Result<std::int64_t> last_owed_id(Db& registry, std::int64_t volume_id) {
  auto exists = db::table_exists(registry, kTable);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return std::int64_t{0};
  // MAX over no rows still gives one row, holding NULL, which ifnull turns into 0.
  auto st = registry.prepare("SELECT ifnull(MAX(id), 0) FROM index_owed WHERE volume_id = ?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, volume_id);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  return *row ? st->col_i64(0) : 0;
}

Status clear_owed_through(Db& registry, std::int64_t volume_id, std::int64_t last_id) {
  // The 0 that last_owed_id answers for a missing table ends here, before a DELETE that would fail
  // without it.
  if (last_id <= 0) return {};
  auto st = registry.prepare("DELETE FROM index_owed WHERE volume_id = ?1 AND id <= ?2");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, volume_id).bind(2, last_id);
  return st->run();
}

}  // namespace core::apply
