#include "core/db/aggregates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/db/nodes.hpp"

namespace core {

namespace db {

// The index is named so the plan cannot drift to a scan of the whole volume when statistics change.
// It is the sibling index, which holds the parent as ifnull(parent_id, -1) (ids are positive), because
// that one stays in place while a scan rebuilds the others.
// A folder longer than the limit keeps its largest entries (by the size the row shows), so nothing
// that matters for its space is cut; they are then listed folders first, by name.
#define VARNHOLME_CHILD_COLUMNS                                                                           \
  "SELECT id, name, is_dir, size_logical, total_size, file_count FROM ("                                  \
  "SELECT n.id, n.name, n.is_dir, n.size_logical, a.total_size, a.file_count "                            \
  "FROM nodes n INDEXED BY idx_nodes_sibling_name LEFT JOIN dir_aggregates a ON a.node_id = n.id "
#define VARNHOLME_CHILD_ORDER                                                                             \
  " ORDER BY CASE WHEN n.is_dir = 1 THEN COALESCE(a.total_size, 0) ELSE n.size_logical END DESC, "        \
  "n.name COLLATE NOCASE, n.id LIMIT ?3) ORDER BY is_dir DESC, name COLLATE NOCASE, id"

const std::string_view children_of_root_sql =
    VARNHOLME_CHILD_COLUMNS "WHERE n.volume_id = ?1 AND ifnull(n.parent_id, -1) = -1" VARNHOLME_CHILD_ORDER;
const std::string_view children_of_parent_sql =
    VARNHOLME_CHILD_COLUMNS "WHERE n.volume_id = ?1 AND ifnull(n.parent_id, -1) = ?2" VARNHOLME_CHILD_ORDER;

#undef VARNHOLME_CHILD_COLUMNS
#undef VARNHOLME_CHILD_ORDER

// The whole folder, whatever the listing keeps: its entries, and the bytes its totals count (a
// further name of a hard-linked file adds none). ?2 is the parent, -1 for the top level.
const std::string_view folder_entries_sql =
    "SELECT COUNT(*) FROM nodes INDEXED BY idx_nodes_sibling_name WHERE volume_id = ?1 AND ifnull(parent_id, -1) = ?2";
const std::string_view top_level_bytes_sql =
    "SELECT COALESCE(SUM(CASE WHEN n.is_dir = 1 THEN COALESCE(a.total_size, 0) ELSE " VARNHOLME_COUNTED_SIZE("n.") " END), 0) "
    "FROM nodes n INDEXED BY idx_nodes_sibling_name LEFT JOIN dir_aggregates a ON a.node_id = n.id "
    "WHERE n.volume_id = ?1 AND ifnull(n.parent_id, -1) = -1";

// The name test runs on the entries of idx_nodes_sibling_name, which holds the name, so only the
// matching rows are read from the table.
const std::string_view search_sql =
    "SELECT n.id, n.name, n.is_dir, n.size_logical, a.total_size, a.file_count, n.parent_id "
    "FROM nodes n INDEXED BY idx_nodes_sibling_name LEFT JOIN dir_aggregates a ON a.node_id = n.id "
    "WHERE n.volume_id = ?1 AND n.name LIKE ?2 ESCAPE '\\' "
    "AND (?3 IS NULL OR n.size_logical >= ?3 OR (n.is_dir = 1 AND COALESCE(a.total_size, 0) >= ?3)) "
    "ORDER BY n.size_logical DESC, n.name COLLATE NOCASE LIMIT ?4";

// Every node of the volume, in the order of its parent index, which keeps the table reads close to
// one another: siblings were stored together. A further name of a hard-linked file reads as size 0.
const std::string_view volume_nodes_sql =
    "SELECT id, parent_id, is_dir, " VARNHOLME_COUNTED_SIZE("") ", depth FROM nodes INDEXED BY idx_nodes_volume_parent "
    "WHERE volume_id = ?1";

std::string contains_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace db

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
    auto p = db::load_rel_path(*this, volume_id, *parent_id);
    if (!p) return fail(p.error());
    prefix = std::move(*p);
    prefix += '/';
  }
  auto st = cached(parent_id ? db::children_of_parent_sql : db::children_of_root_sql);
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

Result<FolderListing> Db::list_folder(std::int64_t volume_id, std::optional<std::int64_t> parent_id) {
  // One read transaction: the rows and the totals come from the same state of the index.
  auto tx = db::Transaction::begin(*this);
  if (!tx) return fail(tx.error());
  FolderListing out;
  auto rows = get_children(volume_id, parent_id);
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);

  auto one_number = [&](std::string_view sql, auto bind) -> Result<std::optional<std::int64_t>> {
    auto st = cached(sql);
    if (!st) return fail(st.error());
    bind(*st);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return st->get_opt_i64(0);
  };
  auto entries = one_number(db::folder_entries_sql,
                            [&](db::Stmt& st) { st.bind(1, volume_id).bind(2, parent_id.value_or(-1)); });
  if (!entries) return fail(entries.error());
  out.entries = entries->value_or(0);
  auto bytes = parent_id ? one_number("SELECT total_size FROM dir_aggregates WHERE node_id = ?1",
                                      [&](db::Stmt& st) { st.bind(1, *parent_id); })
                         : one_number(db::top_level_bytes_sql, [&](db::Stmt& st) { st.bind(1, volume_id); });
  if (!bytes) return fail(bytes.error());
  out.size = *bytes;
  if (auto s = tx->commit(); !s) return fail(s.error());
  return out;
}

Result<std::vector<ChildRow>> Db::search_nodes(std::int64_t volume_id, std::string_view query,
                                               std::optional<std::int64_t> min_size, std::uint64_t limit) {
  if (limit == 0) return std::vector<ChildRow>{};
  if (query.empty()) return fail(Error::invalid_argument("search query must be non-empty"));
  auto st = cached(db::search_sql);
  if (!st) return fail(st.error());
  st->bind(1, volume_id)
      .bind(2, db::contains_pattern(query))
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
        auto p = db::load_rel_path(*this, volume_id, *h.parent_id);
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

namespace {

bool add_to(std::int64_t& into, std::int64_t v) { return !__builtin_add_overflow(into, v, &into); }

}  // namespace

namespace db {

bool RollUp::add(std::int64_t id, std::optional<std::int64_t> parent_id, std::int64_t is_dir, std::int64_t size,
                 std::int64_t depth) {
  if (is_dir == 1) {
    dir_at_.emplace(id, dirs_.size());
    dirs_.push_back({id, parent_id, depth});
  } else if (is_dir == 0 && parent_id) {
    Direct& d = direct_[*parent_id];
    if (!add_to(d.total, size) || !add_to(d.files, 1)) return false;
  }
  return true;
}

std::optional<std::vector<DirTotals>> RollUp::finish() {
  for (const auto& [parent, d] : direct_) {
    auto it = dir_at_.find(parent);
    if (it == dir_at_.end()) continue;  // a parent that is no directory of this volume has no row
    dirs_[it->second].total = d.total;
    dirs_[it->second].files = d.files;
  }

  // Deepest level first; a level's sums are taken before any of them is added, as one UPDATE would.
  std::vector<std::size_t> order(dirs_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return dirs_[a].depth > dirs_[b].depth; });
  struct Fold {
    std::size_t parent;
    std::int64_t total, files, dirs;
  };
  std::vector<Fold> level;
  for (std::size_t i = 0; i < order.size();) {
    const std::int64_t depth = dirs_[order[i]].depth;
    std::size_t j = i;
    level.clear();
    for (; j < order.size() && dirs_[order[j]].depth == depth; ++j) {
      const DirTotals& child = dirs_[order[j]];
      if (depth < 1 || !child.parent_id) continue;
      auto it = dir_at_.find(*child.parent_id);
      if (it == dir_at_.end()) continue;
      std::int64_t subdirs = child.dirs;
      if (!add_to(subdirs, 1)) return std::nullopt;
      level.push_back({it->second, child.total, child.files, subdirs});
    }
    for (const Fold& f : level) {
      DirTotals& p = dirs_[f.parent];
      if (!add_to(p.total, f.total) || !add_to(p.files, f.files) || !add_to(p.dirs, f.dirs)) return std::nullopt;
    }
    i = j;
  }
  std::sort(dirs_.begin(), dirs_.end(), [](const DirTotals& a, const DirTotals& b) { return a.id < b.id; });
  dir_at_.clear();
  direct_.clear();
  return std::move(dirs_);
}

}  // namespace db

namespace {

// Reads every node of the volume once into the roll-up.
Result<std::vector<db::DirTotals>> load_roll_up(Db& db, std::int64_t volume_id) {
  auto overflow = [] { return Error::sqlite("integer overflow"); };
  db::RollUp roll_up;
  auto st = db.cached(db::volume_nodes_sql);
  if (!st) return fail(st.error());
  st->bind(1, volume_id);
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto id = st->get_i64(0);
    auto parent = st->get_opt_i64(1);
    auto is_dir = st->get_i64(2);
    auto size = st->get_i64(3);
    auto depth = st->get_i64(4);
    for (const auto* bad : {&id, &is_dir, &size, &depth})
      if (!*bad) return fail(bad->error());
    if (!parent) return fail(parent.error());
    if (!roll_up.add(*id, *parent, *is_dir, *size, *depth)) return fail(overflow());
  }
  auto dirs = roll_up.finish();
  if (!dirs) return fail(overflow());
  return std::move(*dirs);
}

constexpr std::size_t kAggregateRun = 64;

// An INSERT of `rows` aggregate rows sharing the stamp ?1.
std::string aggregate_insert_sql(std::size_t rows) {
  std::string sql = "INSERT INTO dir_aggregates (node_id, total_size, file_count, dir_count, updated_at) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t p = 2 + 4 * i;
    sql += fmt::format("{}(?{}, ?{}, ?{}, ?{}, ?1)", i ? ", " : "", p, p + 1, p + 2, p + 3);
  }
  return sql;
}

// Replaces the volume's aggregate rows with dirs.
Status write_aggregates(Db& db, std::int64_t volume_id, const std::vector<db::DirTotals>& dirs) {
  {
    // Walks the aggregate rows, far fewer than the nodes, and finds each one's node by key.
    auto st = db.cached(
        "DELETE FROM dir_aggregates WHERE EXISTS "
        "(SELECT 1 FROM nodes WHERE nodes.id = dir_aggregates.node_id AND nodes.volume_id = ?1)");
    if (!st) return fail(st.error());
    st->bind(1, volume_id);
    if (auto s = st->run(); !s) return s;
  }
  // One stamp for every row, as a single INSERT … SELECT would give.
  std::string now;
  {
    auto st = db.prepare("SELECT datetime('now')");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    auto text = st->get_text(0);
    if (!text) return fail(text.error());
    now = std::move(*text);
  }
  // Rows go in runs of kAggregateRun per statement: a statement run per row opened and closed its
  // cursors each time.
  static const std::string run_sql = aggregate_insert_sql(kAggregateRun);
  std::size_t at = 0;
  for (const std::size_t run : {kAggregateRun, std::size_t{1}}) {
    auto ins = db.cached(run == 1 ? aggregate_insert_sql(1) : run_sql);
    if (!ins) return fail(ins.error());
    ins->bind(1, now);
    for (; dirs.size() - at >= run; at += run) {
      ins->reset();
      for (std::size_t i = 0; i < run; ++i) {
        const db::DirTotals& d = dirs[at + i];
        const int p = 2 + 4 * static_cast<int>(i);
        ins->bind(p, d.id).bind(p + 1, d.total).bind(p + 2, d.files).bind(p + 3, d.dirs);
      }
      if (auto s = ins->run(); !s) return s;
    }
  }
  return {};
}

}  // namespace

// The roll-up reads the volume's nodes once and sums in memory: the same totals as folding the levels
// in SQL, whose grouping sorts every file row of the volume (seconds on a million nodes).
Status Db::recompute_aggregates(std::int64_t volume_id) {
  auto tx = db::Transaction::begin(*this);
  if (!tx) return fail(tx.error());
  auto dirs = load_roll_up(*this, volume_id);
  if (!dirs) return fail(dirs.error());
  if (auto s = write_aggregates(*this, volume_id, *dirs); !s) return s;
  return tx->commit();
}

Status db::replace_aggregates(Db& db, std::int64_t volume_id, const std::vector<db::DirTotals>& dirs) {
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (auto s = write_aggregates(db, volume_id, dirs); !s) return s;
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
      "SELECT COALESCE(SUM(CASE WHEN n.is_dir = 1 THEN COALESCE(a.total_size, 0) ELSE " VARNHOLME_COUNTED_SIZE("n.") " END), 0) "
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
