/*
 * Finds indexed files whose path, once its links are followed, lands on or under a trashed entry.
 * Candidates come from the index by digest and size; each one's relative path is joined to the
 * root, resolved against the disk and compared as text with the trashed paths. Nothing is deleted
 * here: the caller gets the ids.
 */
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
  // Reversed because the vector is a stack popped at its back: "a/b" goes in as b, a, so a comes
  // out first.
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// The character after the prefix must be a slash, so "/a/bc" is not taken as lying under "/a/b".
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
      // Cuts at the last slash: "/a/b" becomes "/a", "/a" becomes empty, and at the root nothing
      // changes.
      done.resize(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    std::string next = done + "/" + name;
    struct stat st {};
    if (links < kMaxLinks && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // One byte more than the reported size: a target that fills the whole buffer may be cut
      // short, and the link is then kept as a plain name.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        ++links;
        // An absolute target starts again from the root; a relative one continues from the link's
        // folder, since the link's own name is not in done yet.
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
                                                           const ContentKeys& contents,
                                                           std::span<const std::string> trashed_paths) {
  std::vector<std::int64_t> out;
  if (contents.empty() || trashed_paths.empty()) return out;
  auto st = db.prepare(
      "SELECT n.id FROM file_hashes fh CROSS JOIN nodes n ON n.id = fh.node_id "
      "WHERE fh.hex = ?1 AND fh.algo = ?2 AND n.volume_id = ?3 AND n.size_logical = ?4 AND n.is_dir = 0");
  if (!st) return fail(std::move(st.error()));
  for (const auto& [size, hex] : contents) {
    st->reset();
    st->bind(1, hex).bind(2, hash::algo_sha256).bind(3, volume_id).bind(4, size);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      const std::int64_t id = st->col_i64(0);
      auto rel = db::load_rel_path(db, volume_id, id);
      if (!rel) return fail(std::move(rel.error()));
      const std::string resolved = resolve_links(hash::abs_path(root, *rel));
      if (std::any_of(trashed_paths.begin(), trashed_paths.end(),
                      [&](const std::string& p) { return same_or_under(resolved, p); }))
        out.push_back(id);
    }
  }
  // Sorted first because unique drops only neighbouring repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace core::apply
