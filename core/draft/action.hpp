#pragma once
// One cleanup step of a draft, its JSON forms and the draft status.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/db/error.hpp"
#include "util/json.hpp"

namespace core::draft {

// Move the file or folder to the Trash; `bytes` is the size the proposer counted (summary only).
struct Trash {
  std::string path;
  std::uint64_t bytes = 0;
  bool operator==(const Trash&) const = default;
};
struct Move {
  std::string from;
  std::string to;
  bool operator==(const Move&) const = default;
};
// Carried out exactly like Move; only the tag differs.
struct Rename {
  std::string from;
  std::string to;
  bool operator==(const Rename&) const = default;
};
// Create the folder with any missing parents.
struct Mkdir {
  std::string path;
  bool operator==(const Mkdir&) const = default;
};

using Action = std::variant<Trash, Move, Rename, Mkdir>;

// "trash", "move", "rename", "mkdir".
std::string_view kind_tag(const Action& action);
// The paths the action names, in field order (trash and mkdir: path; move and rename: from, to).
std::vector<std::string_view> action_paths(const Action& action);

// {"kind":"trash","path":…,"bytes":…}: members in declaration order, for storing.
util::ordered_json to_json_ordered(const Action& action);
// The same members as a free-form value (keys come out sorted).
util::json to_json_value(const Action& action);
// Compact JSON text of one action and of an action list.
std::string to_json_text(const Action& action);
std::string to_json_text(const std::vector<Action>& actions);

// Reads an object with a "kind" member anywhere among its members, or an array [tag, fields…]. A wrong
// tag, a missing, repeated or wrongly typed field fails with the reader's message (InvalidArgument).
Result<Action> action_from_json_text(std::string_view text);
Result<std::vector<Action>> actions_from_json_text(std::string_view text);

// "{} trash, {} move/rename, {} mkdir; {} bytes"; the byte sum saturates at 2^64 - 1.
std::string summarize(const std::vector<Action>& actions);

enum class DraftStatus { Proposed, Approved, Applied, Rejected };

std::string_view status_text(DraftStatus status);
// Exact matches of the four texts; anything else: InvalidArgument "unknown draft status: {}".
Result<DraftStatus> parse_status(std::string_view text);

}  // namespace core::draft
