#include "core/draft/validate.hpp"

#include "core/security/allowlist.hpp"

namespace core::draft::validate {

Status validate_action_paths(const std::vector<Action>& actions, const std::vector<std::string>& root_texts) {
  if (root_texts.empty()) return fail(Error::invalid_argument("no volume roots registered for allowlist"));
  auto roots = allowlist::canonicalize_roots(root_texts);
  if (!roots) return fail(std::move(roots.error()));
  for (const auto& action : actions)
    for (auto path : action_paths(action))
      if (auto r = allowlist::ensure_entry_under_roots(path, *roots); !r) return fail(std::move(r.error()));
  return {};
}

}  // namespace core::draft::validate
