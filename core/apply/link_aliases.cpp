#include "core/apply/link_aliases.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/db/nodes.hpp"
#include "core/hash/groups.hpp"

namespace core::apply {

namespace {

constexpr int kMaxLinks = 40;

// Appends the components of `path` to `pending` so that the first one is taken next.
void push_components(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

bool same_or_under(std::string_view path, std::string_view top) {
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace

std::string resolve_links(std::string_view path) {
  std::vector<std::string> pending;
  push_components(path, pending);
  std::string done;  // empty for "/"
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      done.resize(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    std::string next = done + "/" + name;
    struct stat st {};
    if (links < kMaxLinks && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        ++links;
        if (target.front() == '/') done.clear();
        push_components(target, pending);
        continue;
      }
    }
    done = std::move(next);
  }
  return done.empty() ? "/" : done;
}

Result<std::vector<std::int64_t>> grouped_names_of_trashed(Db& db, std::int64_t volume_id, std::string_view root,
                                                           std::span<const std::string> trashed_paths) {
  auto st = db.prepare(
      "SELECT DISTINCT n.id FROM dup_groups g "
      "JOIN file_hashes fh ON fh.hex = g.hash AND fh.algo = 'sha256' "
      "JOIN nodes n ON n.id = fh.node_id AND n.volume_id = g.volume_id AND n.size_logical = g.size "
      "WHERE g.volume_id = ?1 ORDER BY n.id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, volume_id);
  std::vector<std::int64_t> grouped;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    grouped.push_back(st->col_i64(0));
  }
  std::vector<std::int64_t> out;
  for (std::int64_t id : grouped) {
    auto rel = db::load_rel_path(db, volume_id, id);
    if (!rel) return fail(std::move(rel.error()));
    const std::string resolved = resolve_links(hash::abs_path(root, *rel));
    if (std::any_of(trashed_paths.begin(), trashed_paths.end(),
                    [&](const std::string& p) { return same_or_under(resolved, p); })) {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace core::apply
