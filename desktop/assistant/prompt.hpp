#pragma once
// What the model reads in every turn besides the history: the fixed system prompt and the user's
// message framed with the UI context.
#include <string>
#include <string_view>

#include "desktop/assistant/ui_context.hpp"
#include "util/json.hpp"

namespace desktop::assistant {

// 66 lines, 6,950 bytes; pinned by prompt_test.
extern const std::string_view kSystemPrompt;

// A text between double quotes with \\, \", \n, \r, \t, \0 and \u{..} escapes; other characters,
// non-ASCII ones included, as they are.
std::string quoted_text(std::string_view text);

// "[UI context]\n" + app state (compact) + "\n[/UI context]\n" + open-index block + message. The
// block is present only when the snapshot has an index open and a volume id.
std::string frame_user_message(const UiSnapshot& snapshot, const util::json& app_state, std::string_view message);

}  // namespace desktop::assistant
