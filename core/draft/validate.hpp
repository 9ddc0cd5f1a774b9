#pragma once
// Every path of every action must name an entry strictly inside a registered volume root.
#include <string>
#include <vector>

#include "core/db/error.hpp"
#include "core/draft/action.hpp"

namespace core::draft::validate {

// Root texts are the registered root_path values. The first failure is returned; resolved paths are
// not kept (they are checked again right before each action runs).
Status validate_action_paths(const std::vector<Action>& actions, const std::vector<std::string>& root_texts);

}  // namespace core::draft::validate
