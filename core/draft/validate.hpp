#pragma once
// Every path of every action must name an entry strictly inside a registered volume root.
#include <string>
#include <vector>

#include "core/db/error.hpp"
#include "core/draft/action.hpp"

namespace core::draft {

// Root texts are the registered root_path values. A path that is not valid UTF-8 is refused with
// InvalidArgument "path is not valid UTF-8" (the stored list is JSON text, which cannot hold it); the
// app's own folders (`own_folders`) and anything in them are refused, and so is a trash or move of a
// folder holding one. The first failure is returned; resolved paths are not kept (they are checked
// again right before each action runs).
Status validate_action_paths(const std::vector<Action>& actions, const std::vector<std::string>& root_texts,
                             const std::vector<std::string>& own_folders = {});

}  // namespace core::draft
