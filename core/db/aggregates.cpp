#include "core/db/aggregates.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/db/nodes.hpp"

namespace core {

namespace aggregates {

// The index is named so the plan cannot drift to a scan of the whole volume when statistics change.
#define VARNHOLME_CHILD_COLUMNS                                                          \
  "SELECT n.id, n.name, n.is_dir, n.size_logical, a.total_size, a.file_count "          \
  "FROM nodes n INDEXED BY idx_nodes_volume_parent LEFT JOIN dir_aggregates a ON a.node_id = n.id "
#define VARNHOLME_CHILD_ORDER " ORDER BY n.is_dir DESC, n.name COLLATE NOCASE LIMIT ?3"

const std::string_view children_of_root_sql =
    VARNHOLME_CHILD_COLUMNS "WHERE n.volume_id = ?1 AND n.parent_id IS NULL" VARNHOLME_CHILD_ORDER;
const std::string_view children_of_parent_sql =
    VARNHOLME_CHILD_COLUMNS "WHERE n.volume_id = ?1 AND n.parent_id = ?2" VARNHOLME_CHILD_ORDER;

#undef VARNHOLME_CHILD_COLUMNS
#undef VARNHOLME_CHILD_ORDER

// The name test runs on the entries of idx_nodes_sibling_name, which holds the name, so only the
// matching rows are read from the table.
const std::string_view search_sql =
    "SELECT n.id, n.name, n.is_dir, n.size_logical, a.total_size, a.file_count, n.parent_id "
    "FROM nodes n INDEXED BY idx_nodes_sibling_name LEFT JOIN dir_aggregates a ON a.node_id = n.id "
    "WHERE n.volume_id = ?1 AND n.name LIKE ?2 ESCAPE '\\' "
    "AND (?3 IS NULL OR n.size_logical >= ?3 OR (n.is_dir = 1 AND COALESCE(a.total_size, 0) >= ?3)) "
    "ORDER BY n.size_logical DESC, n.name COLLATE NOCASE LIMIT ?4";

const std::string_view add_direct_files_sql =
    "UPDATE dir_aggregates SET total_size = dir_aggregates.total_size + f.total, "
    "file_count = dir_aggregates.file_count + f.files "
    "FROM (SELECT parent_id, SUM(size_logical) AS total, COUNT(*) AS files "
    "      FROM nodes INDEXED BY idx_nodes_volume_depth "
    "      WHERE volume_id = ?1 AND is_dir = 0 AND parent_id IS NOT NULL GROUP BY parent_id) AS f "
    "WHERE dir_aggregates.node_id = f.parent_id";

const std::string_view fold_level_sql =
    "UPDATE dir_aggregates SET total_size = dir_aggregates.total_size + c.total, "
    "file_count = dir_aggregates.file_count + c.files, dir_count = dir_aggregates.dir_count + c.dirs "
    "FROM (SELECT n.parent_id AS parent_id, SUM(a.total_size) AS total, SUM(a.file_count) AS files, "
    "             SUM(a.dir_count) + COUNT(*) AS dirs "
    "      FROM nodes n INDEXED BY idx_nodes_volume_depth JOIN dir_aggregates a ON a.node_id = n.id "
    "      WHERE n.volume_id = ?1 AND n.is_dir = 1 AND n.depth = ?2 GROUP BY n.parent_id) AS c "
    "WHERE dir_aggregates.node_id = c.parent_id";

std::string contains_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace aggregates

namespace {

// Columns 0..5 of the two listing statements: id, name, is_dir, size_logical, total_size, file_count.
Result<ChildRow> read_child(const db::Stmt& st) {
  ChildRow row;
  auto id = st.get_i64(0);
  if (!id) return fail(id.error());
  row.id = *id;
  auto name = st.get_text(1);
  if (!name) return fail(name.error());
  row.name = std::move(*name);
  auto is_dir = st.get_i64(2);
  if (!is_dir) return fail(is_dir.error());
  row.is_dir = *is_dir != 0;
  auto size = st.get_i64(3);
  if (!size) return fail(size.error());
  auto total = st.get_opt_i64(4);
  if (!total) return fail(total.error());
  auto files = st.get_opt_i64(5);
  if (!files) return fail(files.error());
  if (row.is_dir) {
    row.size = total->value_or(0);
    row.file_count = *files;
  } else {
    row.size = *size;
  }
  return row;
}

}  // namespace

Result<std::vector<ChildRow>> Db::get_children(std::int64_t volume_id, std::optional<std::int64_t> parent_id) {
  std::string prefix;
  if (parent_id) {
    auto p = nodes::load_rel_path(*this, volume_id, *parent_id);
    if (!p) return fail(p.error());
    prefix = std::move(*p);
    prefix += '/';
  }
  auto st = cached(parent_id ? aggregates::children_of_parent_sql : aggregates::children_of_root_sql);
  if (!st) return fail(st.error());
  st->bind(1, volume_id).bind(3, static_cast<std::int64_t>(children_limit));
  if (parent_id) st->bind(2, *parent_id);
  std::vector<ChildRow> out;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return out;
    auto row = read_child(*st);
    if (!row) return fail(row.error());
    row->path = prefix + row->name;
    out.push_back(std::move(*row));
  }
}

Result<std::vector<ChildRow>> Db::search_nodes(std::int64_t volume_id, std::string_view query,
                                               std::optional<std::int64_t> min_size, std::uint64_t limit) {
  if (limit == 0) return std::vector<ChildRow>{};
  if (query.empty()) return fail(Error::invalid_argument("search query must be non-empty"));
  auto st = cached(aggregates::search_sql);
  if (!st) return fail(st.error());
  st->bind(1, volume_id)
      .bind(2, aggregates::contains_pattern(query))
      .bind(3, min_size)
      .bind(4, static_cast<std::int64_t>(std::min(limit, search_limit_max)));

  struct Hit {
    ChildRow row;
    std::optional<std::int64_t> parent_id;
  };
  std::vector<Hit> hits;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto row = read_child(*st);
    if (!row) return fail(row.error());
    auto parent = st->get_opt_i64(6);
    if (!parent) return fail(parent.error());
    hits.push_back({std::move(*row), *parent});
  }
  // Paths are rebuilt after the listing ends, so the walks never interleave with it; hits that share
  // a parent walk it once.
  std::unordered_map<std::int64_t, std::string> parent_paths;
  std::vector<ChildRow> out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    if (h.parent_id) {
      auto it = parent_paths.find(*h.parent_id);
      if (it == parent_paths.end()) {
        auto p = nodes::load_rel_path(*this, volume_id, *h.parent_id);
        if (!p) return fail(p.error());
        it = parent_paths.emplace(*h.parent_id, std::move(*p)).first;
      }
      h.row.path = it->second + "/" + h.row.name;
    } else {
      h.row.path = h.row.name;
    }
    out.push_back(std::move(h.row));
  }
  return out;
}

Status Db::recompute_aggregates(std::int64_t volume_id) {
  auto tx = db::Transaction::begin(*this);
  if (!tx) return fail(tx.error());

  auto run = [&](std::string_view sql, std::optional<std::int64_t> depth = std::nullopt) -> Status {
    auto st = cached(sql);
    if (!st) return fail(st.error());
    st->bind(1, volume_id);
    if (depth) st->bind(2, *depth);
    return st->run();
  };

  if (auto s = run("DELETE FROM dir_aggregates WHERE node_id IN (SELECT id FROM nodes WHERE volume_id = ?1)"); !s)
    return s;
  if (auto s = run("INSERT INTO dir_aggregates (node_id, total_size, file_count, dir_count, updated_at) "
                   "SELECT id, 0, 0, 0, datetime('now') FROM nodes WHERE volume_id = ?1 AND is_dir = 1");
      !s)
    return s;
  if (auto s = run(aggregates::add_direct_files_sql); !s) return s;

  std::int64_t deepest = 0;
  {
    auto st = cached("SELECT COALESCE(MAX(depth), 0) FROM nodes WHERE volume_id = ?1 AND is_dir = 1");
    if (!st) return fail(st.error());
    st->bind(1, volume_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) {
      auto d = st->get_i64(0);
      if (!d) return fail(d.error());
      deepest = *d;
    }
  }
  // Level d + 1 was folded into level d in the round before, so each level is complete when it is
  // added to the one above.
  for (std::int64_t d = deepest; d >= 1; --d) {
    if (auto s = run(aggregates::fold_level_sql, d); !s) return s;
  }
  return tx->commit();
}

Status Db::clear_volume_nodes(std::int64_t volume_id) {
  return db::with_foreign_keys_off(*this, [&]() -> Status {
    for (const char* sql : {
             "DELETE FROM dir_aggregates WHERE node_id IN (SELECT id FROM nodes WHERE volume_id = ?1)",
             "DELETE FROM file_hashes WHERE node_id IN (SELECT id FROM nodes WHERE volume_id = ?1)",
             "DELETE FROM nodes WHERE volume_id = ?1",
         }) {
      auto st = prepare(sql);
      if (!st) return fail(st.error());
      st->bind(1, volume_id);
      if (auto s = st->run(); !s) return s;
    }
    return {};
  });
}

Result<std::optional<std::uint64_t>> Db::indexed_tree_bytes(std::int64_t volume_id) {
  auto st = prepare(
      "SELECT COALESCE(SUM(CASE WHEN n.is_dir = 1 THEN COALESCE(a.total_size, 0) ELSE n.size_logical END), 0) "
      "FROM nodes n LEFT JOIN dir_aggregates a ON a.node_id = n.id "
      "WHERE n.volume_id = ?1 AND n.parent_id IS NULL");
  if (!st) return fail(st.error());
  st->bind(1, volume_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::uint64_t>{};
  auto total = st->get_i64(0);
  if (!total) return fail(total.error());
  if (*total <= 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(*total)};
}

}  // namespace core
