#include "core/apply/index_follow.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/db/nodes.hpp"
#include "core/hash/groups.hpp"
#include "core/scan/walk_rules.hpp"
#include "core/security/allowlist.hpp"
#include "util/text.hpp"

namespace core::apply {
namespace {

// The volume of the index that holds every path given, and each path relative to its root ("" for the
// root itself).
struct Held {
  std::int64_t volume_id = 0;
  std::string root;
  std::vector<std::string> rels;
};

std::optional<std::string> rel_in(std::string_view path, std::string_view root) {
  if (security::same_path(path, root)) return std::string();
  return security::relative_under_root(path, root);
}

Result<std::optional<Held>> held_by_one_volume(Db& db, std::initializer_list<std::string_view> paths) {
  auto volumes = db.list_volumes();
  if (!volumes) return fail(std::move(volumes.error()));
  for (const auto& v : *volumes) {
    // The stored root text first; its canonical form too, since the checked paths are canonical.
    for (const std::optional<std::string>& root : {std::optional(v.root_path), security::canonical_path(v.root_path)}) {
      if (!root) continue;
      Held held{v.id, *root, {}};
      for (std::string_view p : paths) {
        auto rel = rel_in(p, *root);
        if (!rel) break;
        held.rels.push_back(std::move(*rel));
      }
      if (held.rels.size() == paths.size()) return std::optional(std::move(held));
    }
  }
  return std::optional<Held>();
}

std::vector<std::string> parts_of(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= rel.size()) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > at) out.emplace_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// A name a walk may leave out, depending on the scan's settings: the index cannot tell whether a scan
// would hold it.
bool maybe_passed_over(std::string_view name) {
  return scan::is_hidden_name(name) || scan::should_skip(name, scan::default_skip_names()) || !util::valid_utf8(name);
}

// The folder on the disk is a real folder holding nothing but `only` (nothing at all when empty): a
// folder node made for it with no entries below it, or only the one that follows, reads as a scan would.
bool holds_only(const std::string& abs, std::string_view only) {
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR* dir = ::opendir(abs.c_str());
  if (!dir) return false;
  bool ok = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (only.empty() || name != only) {
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  return ok;
}

// A folder of the index (none: the root) and its depth; for a node placed, its parent and its own depth.
struct Spot {
  std::optional<std::int64_t> parent;
  std::int32_t depth = 0;
};

class Follower {
 public:
  Follower(Db& db, std::int64_t volume_id, std::string root) : db_(db), volume_(volume_id), root_(std::move(root)) {}

  Result<std::optional<std::int64_t>> child(std::optional<std::int64_t> parent, std::string_view name) {
    auto st = db_.cached(
        "SELECT id FROM nodes WHERE volume_id = ?1 AND name = ?2 AND ifnull(parent_id, -1) = ifnull(?3, -1)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, volume_).bind(2, name).bind(3, parent);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    std::optional<std::int64_t> id;
    if (*row) id = st->col_i64(0);
    st->reset();
    return id;
  }

  // The node at the path, none when some name on the way is missing.
  Result<std::optional<std::int64_t>> find(const std::vector<std::string>& parts) {
    std::optional<std::int64_t> at;
    for (const auto& name : parts) {
      auto id = child(at, name);
      if (!id) return id;
      if (!*id) return std::optional<std::int64_t>();
      at = *id;
    }
    return at;
  }

  // The folders of parts[0, count) made present in the index: a missing one is added as an empty folder
  // when the disk shows it holding only the next name (`last` after the last of them). None when that
  // cannot be told, or a name on the way is a file or one a scan may leave out.
  Result<std::optional<Spot>> folders(const std::vector<std::string>& parts, std::size_t count, std::string_view last) {
    Spot at;
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) {
      rel += (rel.empty() ? "" : "/") + parts[i];
      auto id = child(at.parent, parts[i]);
      if (!id) return fail(std::move(id.error()));
      if (*id) {
        auto is_dir = is_folder(**id);
        if (!is_dir) return fail(std::move(is_dir.error()));
        if (!*is_dir) return std::optional<Spot>();
        at = {*id, static_cast<std::int32_t>(i)};
        continue;
      }
      const std::string_view next = i + 1 < count ? std::string_view(parts[i + 1]) : last;
      if (maybe_passed_over(parts[i]) || !holds_only(hash::abs_path(root_, rel), next)) return std::optional<Spot>();
      auto made = add_folder(at, parts[i], rel);
      if (!made) return fail(std::move(made.error()));
      at = {*made, static_cast<std::int32_t>(i)};
    }
    return std::optional(at);
  }

  // Adds the share to every folder from `from` up (negative: takes it out).
  Status shift(std::optional<std::int64_t> from, std::int64_t bytes, std::int64_t files, std::int64_t dirs) {
    auto give = db_.cached(
        "UPDATE dir_aggregates SET total_size = MAX(0, total_size + ?2), file_count = MAX(0, file_count + ?3), "
        "dir_count = MAX(0, dir_count + ?4) WHERE node_id = ?1");
    if (!give) return fail(std::move(give.error()));
    auto up = db_.cached("SELECT parent_id FROM nodes WHERE id = ?1");
    if (!up) return fail(std::move(up.error()));
    // A damaged index whose parents loop still ends.
    for (int steps = 0; from && steps < db::parent_walk_budget; ++steps) {
      give->reset();
      give->bind(1, *from).bind(2, bytes).bind(3, files).bind(4, dirs);
      if (auto s = give->run(); !s) return s;
      up->reset();
      up->bind(1, *from);
      auto next = up->step();
      if (!next) return fail(std::move(next.error()));
      from = *next && !up->col_null(0) ? std::optional(up->col_i64(0)) : std::nullopt;
    }
    return {};
  }

  struct Share {
    std::optional<std::int64_t> parent;
    std::int64_t bytes = 0, files = 0, dirs = 0;
  };

  // What a node adds to the folders above it: its bytes as counted, its files and folders, itself included.
  Result<Share> share_of(std::int64_t id) {
    auto st = db_.cached("SELECT n.parent_id, n.is_dir, " VARNHOLME_COUNTED_SIZE(
        "n.") ", COALESCE(a.total_size, 0), COALESCE(a.file_count, 0), COALESCE(a.dir_count, 0) "
              "FROM nodes n LEFT JOIN dir_aggregates a ON a.node_id = n.id WHERE n.id = ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    Share s;
    if (*row) {
      if (!st->col_null(0)) s.parent = st->col_i64(0);
      const bool dir = st->col_i64(1) == 1;
      s.bytes = dir ? st->col_i64(3) : st->col_i64(2);
      s.files = dir ? st->col_i64(4) : 1;
      s.dirs = dir ? st->col_i64(5) + 1 : 0;
    }
    st->reset();
    return s;
  }

  // A file with several names, found among the moved nodes.
  struct Linked {
    std::int64_t id = 0;
    std::optional<std::int64_t> inode;  // stored only on the name that carries the bytes
    std::int64_t size = 0;
    std::optional<std::int64_t> mtime;
  };

  // The node takes its new parent and name; it and everything below it get their new depth and path
  // hash. Answers the files with several names among them.
  Result<std::vector<Linked>> place(std::int64_t id, const Spot& to, std::string_view name, const std::string& rel) {
    std::vector<Linked> linked;
    auto set = db_.prepare("UPDATE nodes SET parent_id = ?2, name = ?3, depth = ?4, path_hash = ?5 WHERE id = ?1");
    if (!set) return fail(std::move(set.error()));
    set->bind(1, id).bind(2, to.parent).bind(3, name).bind(4, static_cast<std::int64_t>(to.depth));
    set->bind(5, db::path_hash(rel));
    if (auto s = set->run(); !s) return fail(std::move(s.error()));
    if (auto s = note_linked(id, linked); !s) return fail(std::move(s.error()));

    auto kids = db_.prepare(
        "SELECT id, name, is_dir FROM nodes INDEXED BY idx_nodes_sibling_name "
        "WHERE volume_id = ?1 AND ifnull(parent_id, -1) = ?2");
    auto again = db_.prepare("UPDATE nodes SET depth = ?2, path_hash = ?3 WHERE id = ?1");
    if (!kids) return fail(std::move(kids.error()));
    if (!again) return fail(std::move(again.error()));
    struct Dir {
      std::int64_t id;
      std::string rel;
      std::int32_t depth;
    };
    std::vector<Dir> todo{{id, rel, to.depth}};
    std::set<std::int64_t> seen{id};  // a damaged index whose parents loop still ends
    while (!todo.empty()) {
      Dir d = std::move(todo.back());
      todo.pop_back();
      std::vector<std::pair<std::int64_t, std::pair<std::string, bool>>> below;
      kids->reset();
      kids->bind(1, volume_).bind(2, d.id);
      for (;;) {
        auto row = kids->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        below.push_back({kids->col_i64(0), {kids->col_text(1), kids->col_i64(2) == 1}});
      }
      for (auto& [kid, what] : below) {
        if (!seen.insert(kid).second) continue;
        std::string path = d.rel + "/" + what.first;
        again->reset();
        again->bind(1, kid).bind(2, static_cast<std::int64_t>(d.depth + 1)).bind(3, db::path_hash(path));
        if (auto s = again->run(); !s) return fail(std::move(s.error()));
        if (what.second)
          todo.push_back({kid, std::move(path), d.depth + 1});
        else if (auto s = note_linked(kid, linked); !s)
          return fail(std::move(s.error()));
      }
    }
    return linked;
  }

  // Of the names of each moved file with several names, the first in walk order carries its bytes, as
  // a new scan would have it. The file's names are its carrier (stored with the inode) and the nodes of
  // the same size and time stored without one; the disk says which of them are still this file.
  Status settle_carriers(const std::vector<Linked>& moved) {
    std::set<std::int64_t> done;
    for (const Linked& f : moved) {
      std::optional<std::int64_t> inode = f.inode;
      if (!inode) {
        auto rel = db::load_rel_path(db_, volume_, f.id);
        if (!rel) return fail(std::move(rel.error()));
        struct stat st {};
        if (::lstat(hash::abs_path(root_, *rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        inode = static_cast<std::int64_t>(st.st_ino);
      }
      if (!done.insert(*inode).second) continue;
      if (auto s = settle_one(*inode, f.size, f.mtime); !s) return s;
    }
    return {};
  }

  Result<std::int64_t> add_folder(const Spot& parent, std::string_view name, const std::string& rel) {
    struct stat st {};
    std::optional<std::int64_t> mtime;
    if (::lstat(hash::abs_path(root_, rel).c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) mtime = st.st_mtim.tv_sec;
    auto ins = db_.prepare(
        "INSERT INTO nodes (volume_id, parent_id, name, path_hash, is_dir, size_logical, mtime, depth) "
        "VALUES (?1, ?2, ?3, ?4, 1, 0, ?5, ?6)");
    if (!ins) return fail(std::move(ins.error()));
    const std::int32_t depth = parent.parent ? parent.depth + 1 : 0;
    ins->bind(1, volume_).bind(2, parent.parent).bind(3, name).bind(4, db::path_hash(rel)).bind(5, mtime);
    ins->bind(6, static_cast<std::int64_t>(depth));
    if (auto s = ins->run(); !s) return fail(std::move(s.error()));
    const std::int64_t id = sqlite3_last_insert_rowid(db_.raw());
    auto agg =
        db_.prepare("INSERT INTO dir_aggregates (node_id, total_size, file_count, dir_count) VALUES (?1, 0, 0, 0)");
    if (!agg) return fail(std::move(agg.error()));
    agg->bind(1, id);
    if (auto s = agg->run(); !s) return fail(std::move(s.error()));
    if (auto s = shift(parent.parent, 0, 0, 1); !s) return fail(std::move(s.error()));
    return id;
  }

 private:
  Result<bool> is_folder(std::int64_t id) {
    auto st = db_.cached("SELECT is_dir FROM nodes WHERE id = ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    const bool dir = *row && st->col_i64(0) == 1;
    st->reset();
    return dir;
  }

  Status note_linked(std::int64_t id, std::vector<Linked>& out) {
    auto st = db_.cached("SELECT inode, size_logical, mtime FROM nodes WHERE id = ?1 AND is_dir = 0 AND nlink > 1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (*row)
      out.push_back({id, st->col_null(0) ? std::nullopt : std::optional(st->col_i64(0)), st->col_i64(1),
                     st->col_null(2) ? std::nullopt : std::optional(st->col_i64(2))});
    st->reset();
    return {};
  }

  Status settle_one(std::int64_t inode, std::int64_t size, std::optional<std::int64_t> mtime) {
    auto names = db_.prepare(
        "SELECT id, inode FROM nodes WHERE volume_id = ?1 AND size_logical = ?2 AND is_dir = 0 AND nlink > 1 "
        "AND (inode = ?3 OR (inode IS NULL AND mtime IS ?4))");
    if (!names) return fail(std::move(names.error()));
    names->bind(1, volume_).bind(2, size).bind(3, inode).bind(4, mtime);
    std::vector<std::pair<std::int64_t, bool>> found;  // node, carries now
    for (;;) {
      auto row = names->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      found.push_back({names->col_i64(0), !names->col_null(1)});
    }
    std::optional<std::pair<std::string, std::int64_t>> first;  // path, node
    std::vector<std::int64_t> carrying;
    for (const auto& [id, carries] : found) {
      if (carries) carrying.push_back(id);
      auto rel = db::load_rel_path(db_, volume_, id);
      if (!rel) return fail(std::move(rel.error()));
      if (first && !db::path_order_less(*rel, first->first)) continue;
      struct stat st {};
      if (::lstat(hash::abs_path(root_, *rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::int64_t>(st.st_ino) != inode)
        continue;
      first.emplace(std::move(*rel), id);
    }
    if (!first) return {};
    auto set = db_.prepare("UPDATE nodes SET inode = ?2 WHERE id = ?1");
    if (!set) return fail(std::move(set.error()));
    bool kept = false;
    for (std::int64_t id : carrying) {
      if (id == first->second) {
        kept = true;
        continue;
      }
      auto share = share_of(id);
      if (!share) return fail(std::move(share.error()));
      set->reset();
      set->bind(1, id).bind_null(2);
      if (auto s = set->run(); !s) return s;
      if (auto s = shift(share->parent, -size, 0, 0); !s) return s;
    }
    if (kept) return {};
    auto share = share_of(first->second);
    if (!share) return fail(std::move(share.error()));
    set->reset();
    set->bind(1, first->second).bind(2, inode);
    if (auto s = set->run(); !s) return s;
    return shift(share->parent, size, 0, 0);
  }

  Db& db_;
  std::int64_t volume_;
  std::string root_;
};

bool on_disk(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<bool> follow_move(Db& db, std::string_view from, std::string_view to) {
  auto held = held_by_one_volume(db, {from, to});
  if (!held) return fail(std::move(held.error()));
  if (!*held) return false;
  const std::vector<std::string> src = parts_of((*held)->rels[0]);
  const std::vector<std::string> dst = parts_of((*held)->rels[1]);
  // The root itself never moves; the disk must show the move as done.
  if (src.empty() || dst.empty() || on_disk(std::string(from)) || !on_disk(std::string(to))) return false;
  if (maybe_passed_over(dst.back())) return false;

  auto tx = db::Transaction::begin_immediate(db);
  if (!tx) return fail(std::move(tx.error()));
  Follower f(db, (*held)->volume_id, (*held)->root);
  auto node = f.find(src);
  if (!node) return fail(std::move(node.error()));
  auto spot = f.folders(dst, dst.size() - 1, dst.back());
  if (!spot) return fail(std::move(spot.error()));
  if (!*spot) return false;
  auto taken = f.child((*spot)->parent, dst.back());
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return false;  // an entry the index holds and the disk no longer has
  if (!*node) {
    // What the index never held (a link, which a scan stores nowhere) it need not follow.
    struct stat st {};
    if (::lstat(std::string(to).c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return false;
    if (auto s = tx->commit(); !s) return fail(std::move(s.error()));
    return true;
  }
  auto share = f.share_of(**node);
  if (!share) return fail(std::move(share.error()));

  if (auto s = f.shift(share->parent, -share->bytes, -share->files, -share->dirs); !s)
    return fail(std::move(s.error()));
  Spot at{(*spot)->parent, (*spot)->parent ? (*spot)->depth + 1 : 0};
  auto linked = f.place(**node, at, dst.back(), (*held)->rels[1]);
  if (!linked) return fail(std::move(linked.error()));
  if (auto s = f.shift(at.parent, share->bytes, share->files, share->dirs); !s) return fail(std::move(s.error()));
  if (auto s = f.settle_carriers(*linked); !s) return fail(std::move(s.error()));
  if (auto s = tx->commit(); !s) return fail(std::move(s.error()));
  return true;
}

Result<bool> follow_mkdir(Db& db, std::string_view path) {
  auto held = held_by_one_volume(db, {path});
  if (!held) return fail(std::move(held.error()));
  if (!*held) return false;
  const std::vector<std::string> parts = parts_of((*held)->rels[0]);
  if (parts.empty()) return true;  // the root, which has no node
  auto tx = db::Transaction::begin_immediate(db);
  if (!tx) return fail(std::move(tx.error()));
  Follower f(db, (*held)->volume_id, (*held)->root);
  auto spot = f.folders(parts, parts.size(), {});
  if (!spot) return fail(std::move(spot.error()));
  if (!*spot) return false;
  if (auto s = tx->commit(); !s) return fail(std::move(s.error()));
  return true;
}

}  // namespace core::apply
