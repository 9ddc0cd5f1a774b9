#pragma once
// Decides whether a path named by a cleanup action may be touched: it must lie strictly inside one of
// the registered volume roots. Stateless; every call looks at the disk anew.
//
// Paths are byte strings (UTF-8 from drafts); roots are canonical file-system paths produced by
// canonicalize_roots.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/error.hpp"

namespace core::security {

// Resolves the whole path (symbolic links followed, the last component included) and checks it.
// Returns the resolved path, InvalidArgument, or PathEscapesRoot carrying `path` as given.
Result<std::string> ensure_under_roots(std::string_view path, const std::vector<std::string>& roots);

// The form used by actions: the parent is resolved and checked, the last component is kept as it is,
// so a symbolic link names the link itself and never its target. Same checks and errors as
// ensure_under_roots.
Result<std::string> ensure_entry_under_roots(std::string_view path, const std::vector<std::string>& roots);

// Canonical forms of the root texts, in order. A missing absolute root keeps its lexical form; a
// relative root that does not resolve fails with "volume root {}: volume root missing: {}".
Result<std::vector<std::string>> canonicalize_roots(const std::vector<std::string>& root_texts);

// "." removed and ".." applied, without touching the disk.
std::string normalize_lexically(std::string_view path);

// Component-wise: true when `path` lies inside `root` and is not the root itself.
bool is_path_strictly_under_root(std::string_view path, std::string_view root);

// Component-wise equality (a trailing '/' or a "." component does not count).
bool same_path(std::string_view a, std::string_view b);

// Component-wise: `path` is `root` or lies inside it.
bool is_path_at_or_under_root(std::string_view path, std::string_view root);

// The components of `path` below `root` joined by '/', when `path` lies strictly inside `root`.
std::optional<std::string> relative_under_root(std::string_view path, std::string_view root);

// The app's own data, config and cache folders, in canonical form (canonical_folders).
using OwnFolders = std::vector<std::string>;

// Canonical forms of folder paths; a missing one keeps its lexical form, an empty text is dropped.
OwnFolders canonical_folders(const std::vector<std::string>& paths);

// Refuses a resolved path that is one of `own`, lies inside one, or (with `holding`) holds one: moving
// or trashing a folder that holds them carries them away too. InvalidArgument
// "the app's own folders are not touched: {}" with `path` as given.
Status ensure_not_own_folder(std::string_view path, std::string_view resolved, const OwnFolders& own, bool holding);

// realpath(3) of the path, or none (also for a path holding NUL).
std::optional<std::string> canonical_path(std::string_view path);

}  // namespace core::security
