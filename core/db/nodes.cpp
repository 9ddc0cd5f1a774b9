#include "core/db/nodes.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/db/node_rows.hpp"

namespace core {

namespace db {

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t from) {
  std::uint64_t h = from;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string node_not_found_message(std::int64_t node_id, std::int64_t volume_id) {
  return fmt::format("node {} not in volume {}", node_id, volume_id);
}

Result<std::int32_t> load_depth(Db& db, std::int64_t volume_id, std::int64_t node_id) {
  auto st = db.cached("SELECT depth FROM nodes WHERE id = ?1 AND volume_id = ?2");
  if (!st) return fail(st.error());
  st->bind(1, node_id).bind(2, volume_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error::not_found(node_not_found_message(node_id, volume_id)));
  auto depth = st->get_i64(0);
  if (!depth) return fail(depth.error());
  if (*depth < std::numeric_limits<std::int32_t>::min() || *depth > std::numeric_limits<std::int32_t>::max())
    return fail(Error::sqlite(fmt::format("integer {} out of range for depth", *depth)));
  return static_cast<std::int32_t>(*depth);
}

Result<std::string> load_rel_path(Db& db, std::int64_t volume_id, std::int64_t node_id) {
  auto st = db.cached("SELECT name, parent_id FROM nodes WHERE id = ?1 AND volume_id = ?2");
  if (!st) return fail(st.error());
  std::vector<std::string> names;
  std::int64_t current = node_id;
  for (int budget = parent_walk_budget;; --budget) {
    if (budget == 0) return fail(Error::invalid_argument("parent chain too deep or cyclic"));
    st->reset();
    st->bind(1, current).bind(2, volume_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(Error::not_found(node_not_found_message(current, volume_id)));
    auto name = st->get_text(0);
    if (!name) return fail(name.error());
    names.push_back(std::move(*name));
    auto parent = st->get_opt_i64(1);
    if (!parent) return fail(parent.error());
    if (!*parent) break;
    current = **parent;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty() || it != names.rbegin()) out += '/';
    out += *it;
  }
  return out;
}

Result<std::string> reconstruct_path(Db& db, std::int64_t volume_id, std::optional<std::int64_t> parent_id,
                                     std::string_view name) {
  if (!parent_id) return std::string(name);
  auto parent = load_rel_path(db, volume_id, *parent_id);
  if (!parent) return fail(parent.error());
  return fmt::format("{}/{}", *parent, name);
}

}  // namespace db

namespace {

// What a batch remembers of the directories it has read or written, so that a node given without its
// path or depth costs its parent's row once per batch.
class BatchParents {
 public:
  BatchParents(Db& db, std::int64_t volume_id) : db_(db), volume_id_(volume_id) {}

  // The node's relative path: its own, or its parent's joined with its name. Points into `n` or into
  // `scratch`.
  Result<const std::string*> rel_path(const NewNode& n, std::string& scratch) {
    if (n.rel_path) return &*n.rel_path;
    if (!n.parent_id) return &n.name;
    auto it = paths_.find(*n.parent_id);
    if (it == paths_.end()) {
      auto p = db::load_rel_path(db_, volume_id_, *n.parent_id);
      if (!p) return fail(p.error());
      it = paths_.emplace(*n.parent_id, std::move(*p)).first;
    }
    scratch = it->second;
    scratch += '/';
    scratch += n.name;
    return &scratch;
  }

  Result<std::int32_t> depth(const NewNode& n) {
    if (n.depth) return *n.depth;
    if (!n.parent_id) return 0;
    auto it = depths_.find(*n.parent_id);
    if (it == depths_.end()) {
      auto d = db::load_depth(db_, volume_id_, *n.parent_id);
      if (!d) return fail(d.error());
      it = depths_.emplace(*n.parent_id, *d).first;
    }
    return it->second + 1;
  }

  // Whether resolving n would read its parent from the database: the parent is in no cache.
  bool needs_lookup(const NewNode& n) const {
    if (!n.parent_id) return false;
    return (!n.rel_path && !paths_.contains(*n.parent_id)) || (!n.depth && !depths_.contains(*n.parent_id));
  }

  // Only directories have children; a file named as a parent is still found by a query.
  void add_dir(std::int64_t id, const std::string& rel, std::int32_t depth) {
    paths_.emplace(id, rel);
    depths_.emplace(id, depth);
  }

 private:
  Db& db_;
  std::int64_t volume_id_;
  std::unordered_map<std::int64_t, std::string> paths_;
  std::unordered_map<std::int64_t, std::int32_t> depths_;
};

constexpr std::string_view kInsertRows =
    "INSERT INTO nodes (volume_id, parent_id, name, path_hash, is_dir, size_logical, size_allocated, mtime, "
    "ctime, inode, nlink, scan_gen, depth) SELECT ?1, parent_id, name, path_hash, is_dir, size_logical, "
    "size_allocated, mtime, ctime, inode, nlink, scan_gen, depth FROM varnholme_node_rows(?2) ORDER BY rowid";

// The resolved nodes of a batch that wait to be stored, stored by one statement. Ids come from
// AUTOINCREMENT, one past the largest so far for each row of the statement, so a run of n rows takes
// the n ids up to the last one inserted.
class PendingRows {
 public:
  PendingRows(Db& db, db::Stmt& insert, std::int64_t volume_id, std::size_t size, bool keep_paths)
      : db_(db), insert_(insert), volume_id_(volume_id), keep_paths_(keep_paths) {
    rows_.reserve(size);
  }

  // rel: the node's relative path; may be null unless paths are kept.
  void add(const NewNode& n, std::int64_t path_hash, const std::string* rel, std::int32_t depth) {
    rows_.push_back({&n, path_hash, depth});
    if (keep_paths_) paths_.push_back(*rel);
  }
  bool empty() const { return rows_.empty(); }

  // Appends the new ids to ids; with keep_paths, the directories join parents.
  Status store(BatchParents& parents, std::vector<std::int64_t>& ids) {
    if (rows_.empty()) return {};
    const std::span<const db::NodeRow> view(rows_);
    insert_.reset();
    insert_.bind(1, volume_id_);
    db::bind_node_rows(insert_, 2, view);
    if (auto s = insert_.run(); !s) return s;
    const auto stored = sqlite3_changes64(db_.raw());
    if (stored != static_cast<sqlite3_int64>(rows_.size()))
      return fail(Error::sqlite(fmt::format("node batch: {} of {} rows stored", stored, rows_.size())));
    const std::int64_t first = sqlite3_last_insert_rowid(db_.raw()) - stored + 1;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const std::int64_t id = first + static_cast<std::int64_t>(i);
      if (keep_paths_ && rows_[i].node->is_dir) parents.add_dir(id, paths_[i], rows_[i].depth);
      ids.push_back(id);
    }
    rows_.clear();
    paths_.clear();
    return {};
  }

 private:
  Db& db_;
  db::Stmt& insert_;
  std::int64_t volume_id_;
  bool keep_paths_;
  std::vector<db::NodeRow> rows_;
  std::vector<std::string> paths_;  // with keep_paths, each row's relative path
};

}  // namespace

// Nodes are stored in runs, each by one INSERT … SELECT. A run ends early only where a node's parent
// is not cached yet (a directory of this call that the node names by its coming id, or a row read from
// the file): the run so far is stored first, so its directories are known, as one insert per node
// would have them.
Result<std::vector<std::int64_t>> Db::insert_nodes_batch(std::int64_t volume_id, std::span<const NewNode> batch) {
  auto tx = db::Transaction::begin(*this);
  if (!tx) return fail(tx.error());
  // Kept across batches: the scanner calls this for every batch of a walk.
  auto st = cached(kInsertRows);
  if (!st) return fail(st.error());

  // The scanner gives every path (or its hash) and depth; then nothing is looked up and the batch is
  // one run.
  const bool derives = std::any_of(batch.begin(), batch.end(),
                                   [](const NewNode& n) { return (!n.rel_path && !n.path_hash) || !n.depth; });
  BatchParents parents(*this, volume_id);
  PendingRows pending(*this, *st, volume_id, batch.size(), derives);
  std::vector<std::int64_t> ids;
  ids.reserve(batch.size());
  // A fault found while resolving a node comes after any constraint failure of the nodes before it.
  auto stop = [&](Error e) -> Result<std::vector<std::int64_t>> {
    if (auto s = pending.store(parents, ids); !s) return fail(s.error());
    return fail(std::move(e));
  };
  std::string derived;
  for (const NewNode& n : batch) {
    if (n.name.empty()) return stop(Error::invalid_argument("node name must be non-empty"));
    if (derives && !pending.empty() && parents.needs_lookup(n)) {
      if (auto s = pending.store(parents, ids); !s) return fail(s.error());
    }
    if (n.path_hash && n.depth && !derives) {
      pending.add(n, *n.path_hash, nullptr, *n.depth);
      continue;
    }
    auto rel = parents.rel_path(n, derived);
    if (!rel) return stop(rel.error());
    auto depth = parents.depth(n);
    if (!depth) return stop(depth.error());
    pending.add(n, n.path_hash.value_or(db::path_hash(**rel)), *rel, *depth);
  }
  if (auto s = pending.store(parents, ids); !s) return fail(s.error());
  if (auto s = tx->commit(); !s) return fail(s.error());
  return ids;
}

}  // namespace core
