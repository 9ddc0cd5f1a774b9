#include "core/apply/fs_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/security/allowlist.hpp"
#include "util/text.hpp"

namespace core::fs_ops {
namespace {

bool entry_exists(const std::string& path, struct stat* st = nullptr) {
  struct stat tmp {};
  return ::lstat(path.c_str(), st ? st : &tmp) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p of an absolute path whose existing part is canonical. A component that exists must be a
// real folder, so a link planted since the check is never walked through. 0 or the errno.
int make_dirs(const std::string& path) {
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    const std::string prefix = path.substr(0, at);
    if (prefix.empty()) continue;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      continue;
    }
    if (::mkdir(prefix.c_str(), 0777) != 0) {
      if (errno != EEXIST) return errno;
      if (::lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
    }
  }
  return 0;
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool is_exdev(int errnum) { return errnum == EXDEV; }

Result<std::vector<std::string>> volume_root_bufs(Db& db) {
  auto volumes = db.list_volumes();
  if (!volumes) return fail(std::move(volumes.error()));
  if (volumes->empty()) return fail(Error::invalid_argument("no volume roots registered for allowlist"));
  std::vector<std::string> texts;
  texts.reserve(volumes->size());
  for (auto& v : *volumes) texts.push_back(std::move(v.root_path));
  return allowlist::canonicalize_roots(texts);
}

Result<std::string> resolve_action_path(Db& db, std::string_view path) {
  auto roots = volume_root_bufs(db);
  if (!roots) return fail(std::move(roots.error()));
  auto resolved = allowlist::ensure_entry_under_roots(path, *roots);
  if (!resolved) return resolved;
  // A missing root keeps its textual form so drafts can name an unmounted disk, but nothing may be
  // created or moved in its place on the file system below it.
  for (const auto& root : *roots)
    if (allowlist::is_path_strictly_under_root(*resolved, root) && !is_directory(root))
      return fail(Error::not_found(fmt::format("volume root missing: {}", root)));
  return resolved;
}

Status mark_needs_rescan(Db& db, std::string_view path) {
  auto volumes = db.list_volumes();
  if (!volumes) return fail(std::move(volumes.error()));
  const std::string p = allowlist::canonical_path(path).value_or(std::string(path));
  for (const auto& v : *volumes) {
    const std::string root = allowlist::canonical_path(v.root_path).value_or(v.root_path);
    if (!allowlist::is_path_at_or_under_root(p, root)) continue;
    auto stmt = db.prepare("UPDATE volumes SET last_scan_at = NULL WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, v.id);
    return stmt->run();
  }
  return {};
}

Status apply_mkdir(Db& db, std::string_view path) {
  auto resolved = resolve_action_path(db, path);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::string& target = *resolved;
  struct stat st {};
  if (entry_exists(target, &st)) {
    // A folder, or a link to one, is already what was asked for.
    if (!is_directory(target)) return fail(Error::destination_exists(target));
  } else if (int err = make_dirs(target); err != 0) {
    return fail(Error::other(fmt::format("mkdir {}: {}", target, util::io_error_text(err))));
  }
  return mark_needs_rescan(db, target);
}

Status apply_rename_or_move(Db& db, std::string_view from, std::string_view to) {
  auto source = resolve_action_path(db, from);
  if (!source) return fail(std::move(source.error()));
  auto destination = resolve_action_path(db, to);
  if (!destination) return fail(std::move(destination.error()));
  const std::string& src = *source;
  const std::string& dst = *destination;

  if (!entry_exists(src)) return fail(Error::not_found(fmt::format("path missing: {}", src)));
  if (entry_exists(dst)) return fail(Error::destination_exists(dst));

  const std::string parent = parent_of(dst);
  if (!parent.empty() && !entry_exists(parent)) {
    if (int err = make_dirs(parent); err != 0)
      return fail(Error::other(fmt::format("create parent {}: {}", parent, util::io_error_text(err))));
  }

  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (is_exdev(err)) return fail(Error::cross_device_move(src, dst));
    // Something appeared at the destination since the check: still never overwritten.
    if (err == EEXIST) return fail(Error::destination_exists(dst));
    return fail(Error::other(fmt::format("rename {} → {}: {}", src, dst, util::io_error_text(err))));
  }

  if (auto s = mark_needs_rescan(db, src); !s) return s;
  return mark_needs_rescan(db, dst);
}

}  // namespace core::fs_ops
