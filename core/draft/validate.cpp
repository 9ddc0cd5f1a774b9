/*
 * Checks each path an action names against the registered roots and the app's own folders,
 * stopping at the first failure. Both folder lists are resolved once, before the loop.
 */
#include "core/draft/validate.hpp"

#include <variant>

#include "core/security/allowlist.hpp"
#include "util/text.hpp"

namespace core::draft {

Status validate_action_paths(const std::vector<Action>& actions, const std::vector<std::string>& root_texts,
                             const std::vector<std::string>& own_folders) {
  // Without roots no path could be permitted, so this gets its own message.
  if (root_texts.empty()) return fail(Error::invalid_argument("no volume roots registered for allowlist"));
  auto roots = security::canonicalize_roots(root_texts);
  if (!roots) return fail(std::move(roots.error()));
  const security::OwnFolders own = security::canonical_folders(own_folders);
  for (const auto& action : actions) {
    // Only the first path of a move carries something away; a created folder never does.
    bool holding = !std::holds_alternative<Mkdir>(action);
    for (auto path : action_paths(action)) {
      if (!util::valid_utf8(path)) return fail(Error::invalid_argument("path is not valid UTF-8"));
      auto resolved = security::ensure_entry_under_roots(path, *roots);
      if (!resolved) return fail(std::move(resolved.error()));
      if (auto s = security::ensure_not_own_folder(path, *resolved, own, holding); !s) return s;
      // For a move from A to B, A is checked with `holding` true and B with it false.
      holding = false;
    }
  }
  return {};
}

}  // namespace core::draft
