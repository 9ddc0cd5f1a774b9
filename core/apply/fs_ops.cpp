/*
 * Resolves the paths of actions against the registered volume roots and creates, renames or moves
 * entries on the disk. A path is first checked as text and split into root, parent folder and last
 * name; the parent is then opened step by step from the root's descriptor, and the system call
 * acts on that descriptor and name. Once the disk has changed, each volume holding the change is
 * offered to the caller's follower, or has its last scan time cleared when the follower is absent
 * or declines. The volume list is read from the database for each lookup, so nothing is kept
 * between calls.
 */
#include "core/apply/fs_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace core::apply {
namespace {

// Gives "/a" for "/a/b", "/" for "/a" and an empty string for a name without a slash. It serves
// error texts only; the disk work uses descriptors.
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Looks at the entry itself, so a dangling link counts as present. Any failure of the call reads
// as absent.
bool lexists(int dir, const std::string& name, struct stat* st = nullptr) {
  struct stat tmp {};
  return ::fstatat(dir, name.c_str(), st ? st : &tmp, AT_SYMLINK_NOFOLLOW) == 0;
}

// A folder on the way that is no longer a real folder was swapped since the check: the entry is not
// where the check saw it.
Error moved_meanwhile(std::string_view path) { return Error::path_escapes_root(std::string(path)); }

}  // namespace

bool is_exdev(int errnum) { return errnum == EXDEV; }

// No registered volume is an error here, so callers never go on with an empty list of roots.
Result<std::vector<std::string>> canonical_volume_roots(Db& db) {
  auto volumes = db.list_volumes();
  if (!volumes) return fail(std::move(volumes.error()));
  if (volumes->empty()) return fail(Error::invalid_argument("no volume roots registered for allowlist"));
  std::vector<std::string> texts;
  texts.reserve(volumes->size());
  for (auto& v : *volumes) texts.push_back(std::move(v.root_path));
  return security::canonicalize_roots(texts);
}

namespace {

// Takes the roots from the caller so that locate can pick the holding root from the same list the
// path was checked against.
Result<std::string> resolve_among(const std::vector<std::string>& roots, std::string_view path) {
  auto resolved = security::ensure_entry_under_roots(path, roots);
  if (!resolved) return resolved;
  // A missing root keeps its textual form so drafts can name an unmounted disk, but nothing may be
  // created or moved in its place on the file system below it.
  for (const auto& root : roots)
    if (security::is_path_strictly_under_root(*resolved, root) && !util::is_directory(root))
      return fail(Error::not_found(fmt::format("volume root missing: {}", root)));
  return resolved;
}

}  // namespace

// Gives the checked path alone, without the own-folder refusal and the split that locate adds.
Result<std::string> resolve_action_path(Db& db, std::string_view path) {
  auto roots = canonical_volume_roots(db);
  if (!roots) return fail(std::move(roots.error()));
  return resolve_among(*roots, path);
}

// With roots /mnt and /mnt/disk, the path /mnt/disk/a/b.txt gives root /mnt/disk, parent "a" and
// name "b.txt".
Result<Place> locate(Db& db, std::string_view path, const security::OwnFolders& own, bool holding) {
  auto roots = canonical_volume_roots(db);
  if (!roots) return fail(std::move(roots.error()));
  auto resolved = resolve_among(*roots, path);
  if (!resolved) return fail(std::move(resolved.error()));
  if (auto s = security::ensure_not_own_folder(path, *resolved, own, holding); !s) return fail(std::move(s.error()));
  // The deepest root that holds the entry: nested volumes then walk the fewest folders.
  const std::string* holder = nullptr;
  // Roots that hold the same path are all prefixes of it, so the longest text is also the deepest
  // folder.
  for (const auto& root : *roots)
    if (security::is_path_strictly_under_root(*resolved, root) && (!holder || root.size() > holder->size()))
      holder = &root;
  if (!holder) return fail(Error::path_escapes_root(std::string(path)));
  const std::string rel = security::relative_under_root(*resolved, *holder).value_or("");
  const auto slash = rel.find_last_of('/');
  // An entry directly in the root has an empty parent, which open_dir takes as the root folder
  // itself.
  if (slash == std::string::npos) return Place{*resolved, *holder, "", rel};
  return Place{*resolved, *holder, rel.substr(0, slash), rel.substr(slash + 1)};
}

// The root's descriptor closes on return; the parent's stays valid without it. The error is a
// plain errno, so callers can tell ELOOP, a link on the way, from a missing folder.
Sys<Fd> open_parent(const Place& place) {
  auto root = open_root(place.root);
  if (!root) return root;
  return open_dir(root->get(), place.parent_rel);
}

Status mark_needs_rescan(Db& db, std::string_view path) {
  auto volumes = db.list_volumes();
  if (!volumes) return fail(std::move(volumes.error()));
  // Path and root are both compared in canonical form, falling back to the text as given where
  // none can be had.
  const std::string p = security::canonical_path(path).value_or(std::string(path));
  for (const auto& v : *volumes) {
    const std::string root = security::canonical_path(v.root_path).value_or(v.root_path);
    if (!security::is_path_at_or_under_root(p, root)) continue;
    auto stmt = db.prepare("UPDATE volumes SET last_scan_at = NULL WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, v.id);
    return stmt->run();
  }
  return {};
}

// Runs after the disk change. A new folder comes with an empty `from`, which is left out of the
// comparison.
Status follow_or_mark(Db& db, const DiskChange& change, const IndexFollower& follow) {
  auto volumes = db.list_volumes();
  if (!volumes) return fail(std::move(volumes.error()));
  std::vector<std::string> paths;
  for (const std::string* p : {&change.from, &change.to})
    if (!p->empty()) paths.push_back(security::canonical_path(*p).value_or(*p));
  for (const auto& v : *volumes) {
    const std::string root = security::canonical_path(v.root_path).value_or(v.root_path);
    // One flag covers both paths, so a volume holding source and destination is asked once, with
    // the whole change.
    bool touched = false;
    for (const auto& p : paths) touched = touched || security::is_path_at_or_under_root(p, root);
    // Nested volumes each hold the change in their own index: each follows it or is marked.
    if (!touched || (follow && follow(v, change))) continue;
    auto stmt = db.prepare("UPDATE volumes SET last_scan_at = NULL WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, v.id);
    if (auto s = stmt->run(); !s) return s;
  }
  return {};
}

Status apply_mkdir(Db& db, std::string_view path, const security::OwnFolders& own, const IndexFollower& follow) {
  auto place = locate(db, path, own, false);
  if (!place) return fail(std::move(place.error()));
  const std::string& target = place->path;
  // The root is opened, never created; only folders below it are made when missing.
  auto root = open_root(place->root);
  if (!root) return fail(Error::os_call(fmt::format("mkdir {}", target), root.error(), place->root));
  auto parent = make_dirs(root->get(), place->parent_rel);
  if (!parent) {
    if (parent.error() == ELOOP) return fail(moved_meanwhile(path));
    return fail(Error::os_call(fmt::format("mkdir {}", target), parent.error(), parent_of(target)));
  }
  struct stat st {};
  if (lexists(parent->get(), place->name, &st)) {
    // A folder, or a link to one, is already what was asked for.
    struct stat followed {};
    // Flag 0 follows a link, so a link to a folder passes, while a file or a dangling link is
    // refused.
    if (::fstatat(parent->get(), place->name.c_str(), &followed, 0) != 0 || !S_ISDIR(followed.st_mode))
      return fail(Error::destination_exists(target));
  } else if (::mkdirat(parent->get(), place->name.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail(Error::os_call(fmt::format("mkdir {}", target), errno, target));
  }
  // Also reached when the folder already existed, so repeating an interrupted action still brings
  // the indexes in step.
  return follow_or_mark(db, {"", target}, follow);
}

Status apply_rename_or_move(Db& db, std::string_view from, std::string_view to, const security::OwnFolders& own,
                            const IndexFollower& follow) {
  // The source is checked for holding an own folder because a move carries everything inside it
  // along; the destination needs no such check.
  auto source = locate(db, from, own, true);
  if (!source) return fail(std::move(source.error()));
  auto destination = locate(db, to, own, false);
  if (!destination) return fail(std::move(destination.error()));
  const std::string& src = source->path;
  const std::string& dst = destination->path;

  auto src_dir = open_parent(*source);
  if (!src_dir && src_dir.error() == ELOOP) return fail(moved_meanwhile(from));
  if (!src_dir || !lexists(src_dir->get(), source->name))
    return fail(Error::not_found(fmt::format("path missing: {}", src)));

  auto dst_dir = open_parent(*destination);
  if (!dst_dir && dst_dir.error() == ELOOP) return fail(moved_meanwhile(to));
  // Source and destination are both looked at before any folder is made, so a missing source or a
  // taken name leaves no new folders behind.
  if (dst_dir && lexists(dst_dir->get(), destination->name)) return fail(Error::destination_exists(dst));
  if (!dst_dir) {
    // Folders created here stay even when the rename below fails.
    auto root = open_root(destination->root);
    if (root)
      dst_dir = make_dirs(root->get(), destination->parent_rel);
    else
      dst_dir = std::unexpected(root.error());
    if (!dst_dir && dst_dir.error() == ELOOP) return fail(moved_meanwhile(to));
    if (!dst_dir)
      return fail(Error::os_call(fmt::format("create parent {}", parent_of(dst)), dst_dir.error(), parent_of(dst)));
  }

  // RENAME_NOREPLACE makes the kernel refuse a taken name in the same step as the rename, which
  // the earlier look cannot guarantee.
  if (::renameat2(src_dir->get(), source->name.c_str(), dst_dir->get(), destination->name.c_str(), RENAME_NOREPLACE) !=
      0) {
    // Kept at once, since the lexists call below can overwrite errno.
    const int err = errno;
    if (is_exdev(err)) return fail(Error::cross_device_move(src, dst));
    // Something appeared at the destination since the check: still never overwritten.
    if (err == EEXIST) return fail(Error::destination_exists(dst));
    // ENOENT can also come from the destination's side, so the source is reported missing only
    // when it is really gone.
    if (err == ENOENT && !lexists(src_dir->get(), source->name))
      return fail(Error::not_found(fmt::format("path missing: {}", src)));
    return fail(Error::os_call(fmt::format("rename {} → {}", src, dst), err, src));
  }

  return follow_or_mark(db, {src, dst}, follow);
}

}  // namespace core::apply
