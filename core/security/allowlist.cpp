/*
 * Accepts a path only when, after symbolic links are followed, its components lie strictly below
 * one of the given roots. Both ensure functions run the same steps in order: precheck looks at the
 * text alone, resolve consults the disk, and check_inside compares the result with the roots. They
 * differ in whether the last component goes through resolve. Comparisons are made component by
 * component on text, so roots and own folders must already be canonical to match a resolved path;
 * canonicalize_roots and canonical_folders prepare them. No state is kept between calls.
 */
#include "core/security/allowlist.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "util/text.hpp"

namespace core::security {
namespace {

constexpr const char* kNoRoots = "no volume roots registered for allowlist";

// The names are views into the text given to split, so that text must outlive this struct.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;  // never empty, never "."
};

// Repeated separators and "." components do not count; ".." is kept.
Components split(std::string_view path) {
  // "/a//./b/" gives absolute and the names a, b. After a trailing '/' the scan ends with an empty
  // name, which is dropped like ".".
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view name = path.substr(i, j - i);
    if (!name.empty() && name != ".") c.names.push_back(name);
    i = j;
  }
  return c;
}

// Joins the first `count` names, which must exist. With a count of 0 the result is "/" for an
// absolute path and empty for a relative one.
std::string join(bool absolute, const std::vector<std::string_view>& names, size_t count) {
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) out += '/';
    out.append(names[k]);
  }
  return out;
}

std::string append(std::string base, std::string_view name) {
  // A base of "/" already ends in the separator, so "/" and "a" give "/a", not "//a". The
  // emptiness test has to come first because back() needs a character.
  if (base.empty() || base.back() != '/') base += '/';
  base.append(name);
  return base;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// realpath(3); the errno on failure. Callers have already refused NUL bytes.
std::expected<std::string, int> real(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::unexpected(errno);
  return std::string(buf);
}

// Canonical form of an existing path, or of its nearest existing ancestor followed by the rest, so a
// path that does not exist yet (or a dangling link) resolves to its own location.
Result<std::string> resolve(const std::string& path) {
  if (auto r = real(path)) return *r;
  Components c = split(path);
  // `keep` counts the leading names still under test; the names after it are put back once an
  // ancestor exists. For /v/a/new/x with only /v/a on disk, /v/a/new fails, /v/a succeeds, and the
  // result is the canonical /v/a followed by new/x.
  size_t keep = c.names.size();
  while (true) {
    // Take the last component off; the walk ends at a path without a parent.
    if (keep == 0) return normalize_lexically(path);
    --keep;
    std::string ancestor = join(c.absolute, c.names, keep);
    // Only a relative path can reach an empty ancestor; an absolute one arrives at "/" instead.
    if (ancestor.empty()) return normalize_lexically(path);
    struct stat st {};
    if (::stat(ancestor.c_str(), &st) == 0) {
      auto canon = real(ancestor);
      if (!canon)
        return fail(
            Error::invalid_argument(fmt::format("canonicalize {}: {}", ancestor, util::io_error_text(canon.error()))));
      std::string out = *canon;
      // The names put back here were not looked up on disk, so a ".." among them would stay in the
      // result. precheck refuses such paths before resolve runs.
      for (size_t k = keep; k < c.names.size(); ++k) out = append(std::move(out), c.names[k]);
      return out;
    }
  }
}

// Checks 1 to 4, which never touch the disk.
Status precheck(std::string_view path, const std::vector<std::string>& roots) {
  // The order decides which error is reported: "../x" is both relative and climbing, and fails as
  // PathEscapesRoot because ".." is tested first. Only a whole component counts, so "a..b" is an
  // ordinary name. An empty path has no components and is refused by the last test.
  if (roots.empty()) return fail(Error::invalid_argument(kNoRoots));
  if (has_nul(path)) return fail(Error::invalid_argument("path contains NUL"));
  for (auto name : split(path).names)
    if (name == "..") return fail(Error::path_escapes_root(std::string(path)));
  if (path.empty() || path.front() != '/')
    return fail(Error::invalid_argument(fmt::format("path must be absolute: {}", path)));
  return {};
}

// A root itself is never touched, even when it lies inside another root.
Result<std::string> check_inside(std::string_view path, std::string resolved, const std::vector<std::string>& roots) {
  // All roots are compared for equality before any is tried as a container. With roots /v and
  // /v/sub, a single loop would accept /v/sub as lying under /v before reaching the root it
  // equals.
  for (const auto& root : roots)
    if (same_path(resolved, root)) return fail(Error::path_escapes_root(std::string(path)));
  for (const auto& root : roots)
    if (is_path_strictly_under_root(resolved, root)) return resolved;
  return fail(Error::path_escapes_root(std::string(path)));
}

// Both sides must hold at least `count` names; callers compare the sizes first and rely on && to
// stop there.
bool components_equal(const Components& a, const Components& b, size_t count) {
  for (size_t k = 0; k < count; ++k)
    if (a.names[k] != b.names[k]) return false;
  return true;
}

}  // namespace

Result<std::string> ensure_under_roots(std::string_view path, const std::vector<std::string>& roots) {
  if (auto ok = precheck(path, roots); !ok) return fail(ok.error());
  auto resolved = resolve(std::string(path));
  if (!resolved) return resolved;
  return check_inside(path, std::move(*resolved), roots);
}

// If /v/link points to /etc/x and /v is the root, this returns /v/link, while ensure_under_roots
// refuses the path because it resolves outside /v.
Result<std::string> ensure_entry_under_roots(std::string_view path, const std::vector<std::string>& roots) {
  if (auto ok = precheck(path, roots); !ok) return fail(ok.error());
  Components c = split(path);
  // "/" has no last component to keep, and the size() - 1 below would wrap around on an empty
  // list.
  if (c.names.empty()) return fail(Error::path_escapes_root(std::string(path)));
  // precheck has established that the path is absolute, hence the fixed `true`. For "/a" the
  // parent is "/", and append turns it back into "/a".
  auto parent = resolve(join(true, c.names, c.names.size() - 1));
  if (!parent) return parent;
  return check_inside(path, append(std::move(*parent), c.names.back()), roots);
}

Result<std::vector<std::string>> canonicalize_roots(const std::vector<std::string>& root_texts) {
  std::vector<std::string> out;
  out.reserve(root_texts.size());
  for (const auto& text : root_texts) {
    // A root holding NUL would be cut short by the C calls; it cannot name a real folder.
    if (has_nul(text)) return fail(Error::invalid_argument(fmt::format("volume root {}: path contains NUL", text)));
    // One text that fails discards the whole list, so a caller never gets a partial set of roots.
    // An empty text fails too: realpath rejects it and it has no leading '/'.
    if (auto canon = real(text)) {
      out.push_back(std::move(*canon));
    } else if (!text.empty() && text.front() == '/') {
      out.push_back(normalize_lexically(text));
    } else {
      return fail(Error::invalid_argument(fmt::format("volume root {}: volume root missing: {}", text, text)));
    }
  }
  return out;
}

std::string normalize_lexically(std::string_view path) {
  Components c = split(path);
  std::vector<std::string_view> names;
  for (auto name : c.names) {
    if (name == "..") {
      // A ".." with nothing left to remove is dropped: "/a/../../b" gives "/b" and "../b" gives
      // "b".
      if (!names.empty()) names.pop_back();
    } else {
      names.push_back(name);
    }
  }
  return join(c.absolute, names, names.size());
}

bool same_path(std::string_view a, std::string_view b) {
  Components ca = split(a), cb = split(b);
  return ca.absolute == cb.absolute && ca.names.size() == cb.names.size() && components_equal(ca, cb, ca.names.size());
}

// Whole names are compared, so /v/ab does not contain /v/abc. A root of "/" has no names and
// therefore contains every absolute path, while an absolute and a relative path never match.
bool is_path_at_or_under_root(std::string_view path, std::string_view root) {
  Components cp = split(path), cr = split(root);
  return cp.absolute == cr.absolute && cp.names.size() >= cr.names.size() && components_equal(cp, cr, cr.names.size());
}

bool is_path_strictly_under_root(std::string_view path, std::string_view root) {
  return is_path_at_or_under_root(path, root) && !same_path(path, root);
}

std::optional<std::string> relative_under_root(std::string_view path, std::string_view root) {
  if (!is_path_strictly_under_root(path, root)) return std::nullopt;
  Components cp = split(path);
  // The strict check above guarantees more names in `path` than in `root`, so the rest is never
  // empty: /v/a/b under /v gives "a/b".
  std::size_t skip = split(root).names.size();
  std::vector<std::string_view> rest(cp.names.begin() + static_cast<std::ptrdiff_t>(skip), cp.names.end());
  return join(false, rest, rest.size());
}

OwnFolders canonical_folders(const std::vector<std::string>& paths) {
  OwnFolders out;
  for (const auto& p : paths) {
    // Dropped entries leave no gap, so positions in the result need not match those in `paths`.
    if (p.empty() || has_nul(p)) continue;
    out.push_back(canonical_path(p).value_or(normalize_lexically(p)));
  }
  return out;
}

Status ensure_not_own_folder(std::string_view path, std::string_view resolved, const OwnFolders& own, bool holding) {
  for (const auto& folder : own) {
    // With the own folder /h/data/app, a resolved /h/data/app/x is refused either way, but /h/data
    // only when `holding` is set.
    if (is_path_at_or_under_root(resolved, folder) || (holding && is_path_at_or_under_root(folder, resolved)))
      return fail(Error::invalid_argument(fmt::format("the app's own folders are not touched: {}", path)));
  }
  return {};
}

std::optional<std::string> canonical_path(std::string_view path) {
  if (has_nul(path)) return std::nullopt;
  auto r = real(std::string(path));
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace core::security
