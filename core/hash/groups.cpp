#include "core/hash/groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/db/nodes.hpp"
#include "util/text.hpp"

namespace core::hash {

std::int64_t reclaimable_of(std::int64_t size, std::int64_t count) {
  std::int64_t r = 0;
  if (count <= 1 || size <= 0) return 0;
  if (__builtin_mul_overflow(size, count - 1, &r)) return INT64_MAX;
  return r;
}

Status rebuild_dup_groups(Db& db, std::int64_t volume_id) {
  std::vector<DigestCount> rows;
  {
    // CROSS JOIN keeps the digests as the outer loop, each finding its node by key. Left to itself the
    // planner walks every node of the volume and probes each for a digest: 7 s against 2.3 s on a
    // million nodes with 750,000 digests, and seconds even when there are no digests at all.
    auto stmt = db.prepare(
        "SELECT n.size_logical, fh.hex, COUNT(*) as cnt FROM file_hashes fh CROSS JOIN nodes n ON n.id = fh.node_id "
        "WHERE n.volume_id = ?1 AND fh.algo = ?2 AND n.is_dir = 0 GROUP BY n.size_logical, fh.hex HAVING cnt >= 2");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, volume_id).bind(2, algo_sha256);
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto size = stmt->get_i64(0);
      if (!size) return fail(std::move(size.error()));
      auto hex = stmt->get_text(1);
      if (!hex) return fail(std::move(hex.error()));
      auto count = stmt->get_i64(2);
      if (!count) return fail(std::move(count.error()));
      rows.push_back({*size, std::move(*hex), *count});
    }
  }

  return insert_dup_groups(db, volume_id, rows);
}

Status insert_dup_groups(Db& db, std::int64_t volume_id, const std::vector<DigestCount>& groups) {
  auto insert =
      db.prepare("INSERT INTO dup_groups (volume_id, size, hash, file_count, reclaimable) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail(std::move(insert.error()));
  // One commit for all rather than one per group (a commit costs far more than an insert). The rows
  // inserted before a failing one are committed all the same. A caller's open transaction is joined.
  std::optional<db::Transaction> tx;
  if (sqlite3_get_autocommit(db.raw()) && groups.size() > 1) {
    auto begun = db::Transaction::begin(db);
    if (!begun) return fail(std::move(begun.error()));
    tx.emplace(std::move(*begun));
  }
  Status outcome;
  for (const auto& r : groups) {
    insert->reset();
    insert->bind(1, volume_id).bind(2, r.size).bind(3, r.hex).bind(4, r.count).bind(5, reclaimable_of(r.size, r.count));
    if (outcome = insert->run(); !outcome) break;
  }
  if (tx) {
    auto committed = tx->commit();
    if (outcome && !committed) return committed;
  }
  return outcome;
}

Status each_dup_group(Db& db, std::int64_t volume_id, const std::function<void(const DupGroup&)>& fn) {
  auto stmt = db.prepare(
      "SELECT id, size, hash, file_count, reclaimable FROM dup_groups WHERE volume_id = ?1 "
      "ORDER BY reclaimable DESC, size DESC");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, volume_id);
  DupGroup g;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    auto id = stmt->get_i64(0);
    if (!id) return fail(std::move(id.error()));
    auto size = stmt->get_i64(1);
    if (!size) return fail(std::move(size.error()));
    auto hash = stmt->get_text(2);
    if (!hash) return fail(std::move(hash.error()));
    auto count = stmt->get_i64(3);
    if (!count) return fail(std::move(count.error()));
    auto reclaimable = stmt->get_i64(4);
    if (!reclaimable) return fail(std::move(reclaimable.error()));
    g = {*id, *size, std::move(*hash), *count, *reclaimable};
    fn(g);
  }
}

Result<std::vector<DupGroup>> list_dup_groups(Db& db, std::int64_t volume_id) {
  std::vector<DupGroup> out;
  if (auto r = each_dup_group(db, volume_id, [&](const DupGroup& g) { out.push_back(g); }); !r)
    return fail(std::move(r.error()));
  return out;
}

Status each_dup_group_file(Db& db, std::int64_t group_id, const std::function<Status(const DupFile&)>& fn) {
  std::int64_t volume_id = 0, size = 0, expected = 0;
  std::string hex;
  {
    auto stmt = db.prepare("SELECT volume_id, size, hash, file_count FROM dup_groups WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, group_id);
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(Error::not_found(fmt::format("dup group {}", group_id)));
    auto v = stmt->get_i64(0);
    if (!v) return fail(std::move(v.error()));
    auto s = stmt->get_i64(1);
    if (!s) return fail(std::move(s.error()));
    auto h = stmt->get_text(2);
    if (!h) return fail(std::move(h.error()));
    volume_id = *v;
    size = *s;
    hex = std::move(*h);
    expected = stmt->col_i64(3);
  }

  auto volume = db.get_volume(volume_id);
  if (!volume) return fail(std::move(volume.error()));

  // The group's rows are read unsorted and ordered here as (id, time) pairs, 24 bytes a file, rather
  // than by SQLite's sorter, which held a record of several times that for each of the hundreds of
  // thousands of files a group may have (every empty file of a volume). Their size is the group's. Each
  // file's path is made as it is handed over, so no list of paths is held either.
  struct Row {
    std::int64_t id;
    std::optional<std::int64_t> mtime;
  };
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(expected, 0, 1 << 24)));
  // One read of the index for the rows and their paths, as when the rows' statement stayed open: a read
  // begun anew for each path's lookup tripled the time.
  std::optional<db::Transaction> snapshot;
  if (sqlite3_get_autocommit(db.raw())) {
    auto begun = db::Transaction::begin(db);
    if (!begun) return fail(std::move(begun.error()));
    snapshot.emplace(std::move(*begun));
  }
  {
    auto stmt = db.prepare(
        "SELECT n.id, n.mtime FROM file_hashes fh JOIN nodes n ON n.id = fh.node_id "
        "WHERE n.volume_id = ?1 AND n.size_logical = ?2 AND fh.hex = ?3 AND fh.algo = ?4");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, volume_id).bind(2, size).bind(3, hex).bind(4, algo_sha256);
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto id = stmt->get_i64(0);
      if (!id) return fail(std::move(id.error()));
      auto mtime = stmt->get_opt_i64(1);
      if (!mtime) return fail(std::move(mtime.error()));
      rows.push_back({*id, *mtime});
    }
  }
  // Newest first, files without a time last, ties by id.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
    if (a.mtime && *a.mtime != *b.mtime) return *a.mtime > *b.mtime;
    return a.id < b.id;
  });

  DupFile file;
  for (const Row& r : rows) {
    auto rel = db::load_rel_path(db, volume_id, r.id);
    if (!rel) return fail(std::move(rel.error()));
    file.node_id = r.id;
    file.path = abs_path(volume->root_path, *rel);
    if (!util::valid_utf8(file.path)) return fail(Error::invalid_argument("path not utf-8"));
    file.mtime = r.mtime ? fmt::format("{}", *r.mtime) : std::string();
    file.size = size;
    if (auto r2 = fn(file); !r2) return r2;
  }
  return {};
}

Result<std::vector<DupFile>> dup_group_files(Db& db, std::int64_t group_id) {
  std::vector<DupFile> out;
  auto listed = each_dup_group_file(db, group_id, [&](const DupFile& f) -> Status {
    out.push_back(f);
    return {};
  });
  if (!listed) return fail(std::move(listed.error()));
  return out;
}

std::string abs_path(std::string_view root, std::string_view rel_path) {
  // A relative path below a named root is joined with one separator, as the path rules would, without
  // parsing either: a hashing run joins every candidate's path.
  if (!root.empty() && !rel_path.empty() && rel_path.front() != '/') {
    std::string out;
    out.reserve(root.size() + 1 + rel_path.size());
    out += root;
    if (root.back() != '/') out += '/';
    out += rel_path;
    return out;
  }
  return (std::filesystem::path(root) / std::filesystem::path(rel_path)).string();
}

}  // namespace core::hash
