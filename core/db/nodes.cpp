#include "core/db/nodes.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

namespace core {

namespace db {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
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

void bind_node(db::Stmt& st, std::int64_t volume_id, const NewNode& n, const std::string& rel, std::int32_t depth) {
  st.reset();
  st.bind(1, volume_id)
      .bind(2, n.parent_id)
      .bind(3, n.name)
      .bind(4, db::path_hash(rel))
      .bind(5, n.is_dir)
      .bind(6, n.size_logical)
      .bind(8, n.mtime)
      .bind(9, n.ctime)
      .bind(10, n.inode)
      .bind(12, n.scan_gen)
      .bind(13, depth);
  if (n.size_allocated)
    st.bind(7, static_cast<std::int64_t>(*n.size_allocated));
  else
    st.bind_null(7);
  if (n.nlink)
    st.bind(11, static_cast<std::int64_t>(*n.nlink));
  else
    st.bind_null(11);
}

}  // namespace

Result<std::vector<std::int64_t>> Db::insert_nodes_batch(std::int64_t volume_id, std::span<const NewNode> batch) {
  auto tx = db::Transaction::begin(*this);
  if (!tx) return fail(tx.error());

  // Kept across batches: the scanner calls this for every batch of a walk.
  auto st = cached(
      "INSERT INTO nodes (volume_id, parent_id, name, path_hash, is_dir, size_logical, size_allocated, mtime, "
      "ctime, inode, nlink, scan_gen, depth) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!st) return fail(st.error());

  BatchParents parents(*this, volume_id);
  std::vector<std::int64_t> ids;
  ids.reserve(batch.size());
  std::string derived;
  for (const NewNode& n : batch) {
    if (n.name.empty()) return fail(Error::invalid_argument("node name must be non-empty"));
    auto rel = parents.rel_path(n, derived);
    if (!rel) return fail(rel.error());
    auto depth = parents.depth(n);
    if (!depth) return fail(depth.error());
    bind_node(*st, volume_id, n, **rel, *depth);
    if (auto s = st->run(); !s) return fail(s.error());

    std::int64_t id = sqlite3_last_insert_rowid(conn_);
    if (n.is_dir) parents.add_dir(id, **rel, *depth);
    ids.push_back(id);
  }
  if (auto s = tx->commit(); !s) return fail(s.error());
  return ids;
}

}  // namespace core
