#include "core/apply/index_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/apply/link_aliases.hpp"
#include "core/db/nodes.hpp"
#include "core/hash/groups.hpp"
#include "core/security/allowlist.hpp"

namespace core::apply {
namespace {

// The (size, digest) of grouped files, whose duplicate groups change when those files leave.
using GroupKeys = ContentKeys;

// Every node of the subtree at `node_id` (itself first).
Result<std::vector<std::int64_t>> subtree_ids(Db& db, std::int64_t volume_id, std::int64_t node_id) {
  std::vector<std::int64_t> ids;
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
    if (!*row) return ids;
    ids.push_back(st->col_i64(0));
  }
}

Status collect_keys(Db& db, const std::vector<std::int64_t>& ids, GroupKeys& keys) {
  auto st = db.prepare(
      "SELECT n.size_logical, fh.hex FROM file_hashes fh JOIN nodes n ON n.id = fh.node_id "
      "WHERE fh.node_id = ?1 AND fh.algo = ?2 AND n.is_dir = 0");
  if (!st) return fail(std::move(st.error()));
  for (std::int64_t id : ids) {
    st->reset();
    st->bind(1, id).bind(2, hash::algo_sha256);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      keys.emplace(st->col_i64(0), st->col_text(1));
    }
  }
  return {};
}

// The groups of the given keys brought in line with the digests left: a group's count and bytes
// follow, a group of fewer than two files goes. Each key is one look-up through the digest index, so
// a trash costs the same in an index of any size (a full rebuild reads every digest).
Status refresh_groups_of(Db& db, std::int64_t volume_id, const GroupKeys& keys) {
  if (keys.empty()) return {};
  auto count = db.prepare(
      "SELECT COUNT(*) FROM file_hashes fh CROSS JOIN nodes n ON n.id = fh.node_id "
      "WHERE fh.hex = ?1 AND fh.algo = ?2 AND n.volume_id = ?3 AND n.size_logical = ?4 AND n.is_dir = 0");
  if (!count) return fail(std::move(count.error()));
  auto update = db.prepare(
      "UPDATE dup_groups SET file_count = ?1, reclaimable = ?2 WHERE volume_id = ?3 AND hash = ?4 AND size = ?5");
  if (!update) return fail(std::move(update.error()));
  auto drop = db.prepare("DELETE FROM dup_groups WHERE volume_id = ?1 AND hash = ?2 AND size = ?3");
  if (!drop) return fail(std::move(drop.error()));
  std::optional<db::Transaction> tx;
  if (sqlite3_get_autocommit(db.raw())) {
    auto begun = db::Transaction::begin(db);
    if (!begun) return fail(std::move(begun.error()));
    tx.emplace(std::move(*begun));
  }
  for (const auto& [size, hex] : keys) {
    count->reset();
    count->bind(1, hex).bind(2, hash::algo_sha256).bind(3, volume_id).bind(4, size);
    auto row = count->step();
    if (!row) return fail(std::move(row.error()));
    const std::int64_t left = *row ? count->col_i64(0) : 0;
    if (left >= 2) {
      update->reset();
      update->bind(1, left).bind(2, hash::reclaimable_of(size, left)).bind(3, volume_id).bind(4, hex).bind(5, size);
      if (auto s = update->run(); !s) return s;
    } else {
      drop->reset();
      drop->bind(1, volume_id).bind(2, hex).bind(3, size);
      if (auto s = drop->run(); !s) return s;
    }
  }
  return tx ? tx->commit() : Status{};
}

// Takes the node's share (its bytes, files and folders, itself included) out of the totals of every
// folder above it, so they read what a new scan would find instead of still counting what left.
Status deduct_from_ancestors(Db& db, std::int64_t node_id) {
  auto share = db.prepare("SELECT n.parent_id, n.is_dir, " VARNHOLME_COUNTED_SIZE(
      "n.") ", "
            "COALESCE(a.total_size, 0), COALESCE(a.file_count, 0), COALESCE(a.dir_count, 0) "
            "FROM nodes n LEFT JOIN dir_aggregates a ON a.node_id = n.id WHERE n.id = ?1");
  if (!share) return fail(std::move(share.error()));
  share->bind(1, node_id);
  auto row = share->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || share->col_null(0)) return {};
  std::optional<std::int64_t> parent = share->col_i64(0);
  const bool is_dir = share->col_i64(1) == 1;
  const std::int64_t bytes = is_dir ? share->col_i64(3) : share->col_i64(2);
  const std::int64_t files = is_dir ? share->col_i64(4) : 1;
  const std::int64_t dirs = is_dir ? share->col_i64(5) + 1 : 0;
  auto take = db.prepare(
      "UPDATE dir_aggregates SET total_size = MAX(0, total_size - ?2), file_count = MAX(0, file_count - ?3), "
      "dir_count = MAX(0, dir_count - ?4) WHERE node_id = ?1");
  auto up = db.prepare("SELECT parent_id FROM nodes WHERE id = ?1");
  if (!take) return fail(std::move(take.error()));
  if (!up) return fail(std::move(up.error()));
  // A damaged index whose parents loop still ends.
  for (int steps = 0; parent && steps < db::parent_walk_budget; ++steps) {
    take->reset();
    take->bind(1, *parent).bind(2, bytes).bind(3, files).bind(4, dirs);
    if (auto s = take->run(); !s) return s;
    up->reset();
    up->bind(1, *parent);
    auto next = up->step();
    if (!next) return fail(std::move(next.error()));
    parent = *next && !up->col_null(0) ? std::optional(up->col_i64(0)) : std::nullopt;
  }
  return {};
}

// Counts the rows and paths read while carriers are passed on, when a test asks.
std::atomic<CarrierWork*> carrier_work{nullptr};

void count_rows(std::uint64_t rows, std::uint64_t paths) {
  if (CarrierWork* w = carrier_work.load(std::memory_order_relaxed)) {
    w->rows += rows;
    w->paths += paths;
  }
}

// A name that carried the bytes of a file with several names.
struct Carrier {
  std::int64_t inode = 0, size = 0;
  std::optional<std::int64_t> mtime;
};

// The carriers among the nodes (a file of positive size stored with its inode and more than one name).
Result<std::vector<Carrier>> carriers_among(Db& db, const std::vector<std::int64_t>& ids) {
  auto st = db.prepare(
      "SELECT inode, size_logical, mtime FROM nodes "
      "WHERE id = ?1 AND is_dir = 0 AND nlink > 1 AND inode IS NOT NULL AND size_logical > 0");
  if (!st) return fail(std::move(st.error()));
  std::vector<Carrier> out;
  for (std::int64_t id : ids) {
    st->reset();
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) continue;
    out.push_back({st->col_i64(0), st->col_i64(1), st->col_null(2) ? std::nullopt : std::optional(st->col_i64(2))});
  }
  return out;
}

// Adds bytes to the totals of every folder above the node.
Status add_to_ancestors(Db& db, std::int64_t node_id, std::int64_t bytes) {
  auto give = db.prepare("UPDATE dir_aggregates SET total_size = total_size + ?2 WHERE node_id = ?1");
  auto up = db.prepare("SELECT parent_id FROM nodes WHERE id = ?1");
  if (!give) return fail(std::move(give.error()));
  if (!up) return fail(std::move(up.error()));
  std::optional<std::int64_t> at = node_id;
  for (int steps = 0; at && steps < db::parent_walk_budget; ++steps) {
    up->reset();
    up->bind(1, *at);
    auto next = up->step();
    if (!next) return fail(std::move(next.error()));
    count_rows(1, 0);
    at = *next && !up->col_null(0) ? std::optional(up->col_i64(0)) : std::nullopt;
    if (!at) break;
    give->reset();
    give->bind(1, *at).bind(2, bytes);
    if (auto s = give->run(); !s) return s;
  }
  return {};
}

// Paths of nodes whose folders are met again and again: each folder's path is made once.
class FolderPaths {
 public:
  FolderPaths(Db& db, std::int64_t volume_id) : db_(db), volume_id_(volume_id) {}

  // The relative path of a node with this parent and name.
  Result<std::string> of(std::optional<std::int64_t> parent, std::string_view name) {
    if (!parent) return std::string(name);
    auto dir = folder(*parent);
    if (!dir) return fail(std::move(dir.error()));
    std::string out;
    out.reserve(dir->size() + 1 + name.size());
    out += *dir;
    out += '/';
    out += name;
    return out;
  }

 private:
  // The walk of load_rel_path, stopping at the first folder whose path is known; the same limit and errors.
  Result<std::string> folder(std::int64_t id) {
    if (auto it = known_.find(id); it != known_.end()) return it->second;
    auto up = db_.cached("SELECT name, parent_id FROM nodes WHERE id = ?1 AND volume_id = ?2");
    if (!up) return fail(std::move(up.error()));
    std::vector<std::pair<std::int64_t, std::string>> chain;  // from `id` upwards
    std::string base;
    for (std::optional<std::int64_t> at = id; at;) {
      if (auto it = known_.find(*at); it != known_.end()) {
        base = it->second;
        break;
      }
      if (chain.size() == static_cast<std::size_t>(db::parent_walk_budget))
        return fail(Error::invalid_argument("parent chain too deep or cyclic"));
      up->reset();
      up->bind(1, *at).bind(2, volume_id_);
      auto row = up->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) return fail(Error::not_found(db::node_not_found_message(*at, volume_id_)));
      count_rows(1, 0);
      chain.emplace_back(*at, up->col_text(0));
      at = up->col_null(1) ? std::nullopt : std::optional(up->col_i64(1));
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!base.empty()) base += '/';
      base += it->second;
      known_.emplace(it->first, base);
    }
    return base;
  }

  Db& db_;
  std::int64_t volume_id_;
  std::unordered_map<std::int64_t, std::string> known_;
};

// The file's bytes stay on the disk under its other names: the first of those left, in walk order,
// carries them now, as a new scan would count them. Other names are the nodes of the same size and
// time stored without an inode; the disk says which of them are still this file. Names are read once
// for each (size, time) among the carriers gone, not once per carrier: snapshots made by `cp -al` give
// thousands of files one size and one time, and seeking each carrier among all of them grew with the
// square of what was trashed.
Status pass_on_carriers(Db& db, std::int64_t volume_id, std::string_view root, const std::vector<Carrier>& gone) {
  if (gone.empty() || root.empty()) return {};
  using Key = std::pair<std::int64_t, std::optional<std::int64_t>>;  // size, mtime
  std::map<Key, std::vector<std::int64_t>> inodes_of;
  for (const Carrier& c : gone) inodes_of[{c.size, c.mtime}].push_back(c.inode);
  auto names = db.prepare(
      "SELECT id, name, parent_id FROM nodes WHERE volume_id = ?1 AND size_logical = ?2 AND is_dir = 0 AND nlink > 1 "
      "AND inode IS NULL AND mtime IS ?3");
  if (!names) return fail(std::move(names.error()));
  auto promote = db.prepare("UPDATE nodes SET inode = ?2 WHERE id = ?1");
  if (!promote) return fail(std::move(promote.error()));
  FolderPaths paths(db, volume_id);
  for (const auto& [key, inodes] : inodes_of) {
    const std::unordered_set<std::int64_t> wanted(inodes.begin(), inodes.end());
    names->reset();
    names->bind(1, volume_id).bind(2, key.first);
    if (key.second)
      names->bind(3, *key.second);
    else
      names->bind_null(3);
    // Per inode gone, the names that are still that file on the disk.
    std::unordered_map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> left;  // path, node
    for (;;) {
      auto row = names->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      const std::int64_t id = names->col_i64(0);
      auto rel = paths.of(names->col_null(2) ? std::nullopt : std::optional(names->col_i64(2)), names->col_text(1));
      if (!rel) return fail(std::move(rel.error()));
      count_rows(1, 1);
      struct stat st {};
      const std::string abs = hash::abs_path(root, *rel);
      if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto ino = static_cast<std::int64_t>(st.st_ino);
      if (wanted.contains(ino)) left[ino].emplace_back(std::move(*rel), id);
    }
    for (std::int64_t inode : inodes) {
      auto it = left.find(inode);
      if (it == left.end() || it->second.empty()) continue;
      auto& named = it->second;
      auto first = std::min_element(named.begin(), named.end(),
                                    [](const auto& a, const auto& b) { return db::path_order_less(a.first, b.first); });
      const std::int64_t id = first->second;
      named.erase(first);  // a second carrier of the same file (not made by a scan) takes the next name
      promote->reset();
      promote->bind(1, id).bind(2, inode);
      if (auto s = promote->run(); !s) return s;
      if (auto s = add_to_ancestors(db, id, key.first); !s) return s;
    }
  }
  return {};
}

// Removes a node, everything under it and their digests and aggregate rows, as the foreign keys'
// cascades would. The cascade itself finds each deleted row's children by searching the whole node
// table, since no index starts with parent_id: a folder of a few hundred entries took 40 s in an
// index of a million. The subtree is found through the sibling index instead and deleted row by row
// with the foreign keys off. Inside a caller's transaction they cannot be switched, so the cascade
// does the work there.
Status delete_subtree(Db& db, std::int64_t volume_id, std::string_view root, std::int64_t node_id, GroupKeys& keys) {
  {
    auto ids = subtree_ids(db, volume_id, node_id);
    if (!ids) return fail(std::move(ids.error()));
    if (auto s = collect_keys(db, *ids, keys); !s) return s;
  }
  if (!sqlite3_get_autocommit(db.raw())) {
    auto ids = subtree_ids(db, volume_id, node_id);
    if (!ids) return fail(std::move(ids.error()));
    auto carriers = carriers_among(db, *ids);
    if (!carriers) return fail(std::move(carriers.error()));
    if (auto s = deduct_from_ancestors(db, node_id); !s) return s;
    auto del = db.prepare("DELETE FROM nodes WHERE id = ?1");
    if (!del) return fail(std::move(del.error()));
    del->bind(1, node_id);
    if (auto s = del->run(); !s) return s;
    return pass_on_carriers(db, volume_id, root, *carriers);
  }
  return db::with_foreign_keys_off(db, [&]() -> Status {
    auto tx = db::Transaction::begin(db);
    if (!tx) return fail(std::move(tx.error()));
    // Read again inside the transaction: nothing may slip in between.
    auto ids = subtree_ids(db, volume_id, node_id);
    if (!ids) return fail(std::move(ids.error()));
    auto carriers = carriers_among(db, *ids);
    if (!carriers) return fail(std::move(carriers.error()));
    if (auto s = deduct_from_ancestors(db, node_id); !s) return s;
    for (const char* sql : {"DELETE FROM file_hashes WHERE node_id = ?1",
                            "DELETE FROM dir_aggregates WHERE node_id = ?1", "DELETE FROM nodes WHERE id = ?1"}) {
      auto st = db.prepare(sql);
      if (!st) return fail(std::move(st.error()));
      for (std::int64_t id : *ids) {
        st->reset();
        st->bind(1, id);
        if (auto s = st->run(); !s) return s;
      }
    }
    if (auto s = pass_on_carriers(db, volume_id, root, *carriers); !s) return s;
    return tx->commit();
  });
}

// true when a node was found and deleted.
Result<bool> delete_node_at(Db& db, std::int64_t volume_id, std::string_view root, std::string_view rel_path,
                            GroupKeys& keys) {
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
  if (auto s = delete_subtree(db, volume_id, root, *parent, keys); !s) return fail(std::move(s.error()));
  return true;
}

}  // namespace

void count_carrier_work(CarrierWork* counter) { carrier_work.store(counter, std::memory_order_relaxed); }

Status sync_index_after_trash(Db& db, std::string_view trashed_path) {
  const std::string one(trashed_path);
  return sync_index_after_trash(db, std::span<const std::string>(&one, 1));
}

Status sync_index_after_trash(Db& db, std::span<const std::string> trashed_paths) {
  auto volumes = db.list_volumes();
  if (!volumes) return fail(std::move(volumes.error()));
  // Each volume's changed groups are brought up to date once, after its last node went.
  std::vector<std::pair<std::int64_t, GroupKeys>> changed;
  auto refresh_changed = [&]() -> Status {
    for (const auto& [id, keys] : changed)
      if (auto s = refresh_groups_of(db, id, keys); !s) return s;
    return {};
  };
  // What went before is still brought up to date; the first failure is the one returned.
  auto refresh_and_fail = [&](Error e) -> Status {
    if (auto s = refresh_changed(); !s)
      fmt::print(stderr, "varnholme apply: duplicate groups not refreshed: {}\n", s.error().text());
    return fail(std::move(e));
  };
  auto keys_of = [&](std::int64_t id) -> GroupKeys& {
    auto it = std::find_if(changed.begin(), changed.end(), [&](const auto& c) { return c.first == id; });
    if (it == changed.end()) it = changed.insert(changed.end(), {id, {}});
    return it->second;
  };
  std::vector<std::pair<const Volume*, std::vector<std::string>>> held;  // volume, the trashed paths it holds
  for (const auto& path : trashed_paths) {
    for (const auto& v : *volumes) {
      // The stored root text first; its canonical form too, since the trashed path is canonical.
      auto rel = security::relative_under_root(path, v.root_path);
      if (!rel)
        if (auto canon = security::canonical_path(v.root_path)) rel = security::relative_under_root(path, *canon);
      if (!rel) continue;
      auto deleted = delete_node_at(db, v.id, v.root_path, *rel, keys_of(v.id));
      if (!deleted) return refresh_and_fail(std::move(deleted.error()));
      auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == &v; });
      if (it == held.end()) it = held.insert(held.end(), {&v, {}});
      it->second.push_back(path);
      break;
    }
  }
  // The same files under the names of followed folder links (indexes of scans that entered links)
  // leave the groups too; such a name holds the same content, so only the trashed contents are looked at.
  for (const auto& [volume, paths] : held) {
    const GroupKeys contents = keys_of(volume->id);
    auto aliases = grouped_names_of_trashed(db, volume->id, volume->root_path, contents, paths);
    if (!aliases) return refresh_and_fail(std::move(aliases.error()));
    for (std::int64_t id : *aliases) {
      if (auto s = delete_subtree(db, volume->id, volume->root_path, id, keys_of(volume->id)); !s)
        return refresh_and_fail(std::move(s.error()));
    }
  }
  return refresh_changed();
}

Status delete_by_rel_path(Db& db, std::int64_t volume_id, std::string_view rel_path) {
  GroupKeys keys;
  auto root = db.get_volume(volume_id);
  auto deleted =
      delete_node_at(db, volume_id, root ? std::string_view(root->root_path) : std::string_view(), rel_path, keys);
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
