#pragma once
// Argument extraction for the command dispatcher: values are taken from the invocation's JSON
// object by key, and every failure is answered in the boundary's fixed forms, e.g.
// "invalid args `volumeId` for command `scan_start`: invalid type: string \"7\", expected i64".
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/app.hpp"
#include "desktop/app/outcome.hpp"
#include "desktop/bridge/records.hpp"
#include "util/json.hpp"

namespace desktop {

// The deepest nesting an argument object may have; deeper ones are refused before they are parsed
// (no command's arguments come near it).
inline constexpr std::size_t kMaxArgNesting = 64;

// Reasons in the JSON reader's wording ("invalid type: {}, expected {}" and friends).
std::string reason_unexpected(const util::json& value);  // "integer `5`", "string \"x\"", "null", "map"...
std::string reason_invalid_type(const util::json& value, const std::string& expected);
std::string reason_invalid_value(const util::json& value, const std::string& expected);
std::string reason_missing_field(const std::string& field);
std::string reason_duplicate_field(const std::string& field);
std::string reason_unknown_variant(const std::string& given, const std::vector<std::string>& expected);
std::string reason_invalid_length(std::size_t len, const std::string& expected);

// The reader's conversions of one value; the error is the reason.
Outcome<std::int64_t> as_i64(const util::json& v);
Outcome<std::int32_t> as_i32(const util::json& v);
Outcome<std::uint64_t> as_u64(const util::json& v);
Outcome<std::string> as_string(const util::json& v);
Outcome<bool> as_bool(const util::json& v);

// A text as the reader quotes it: double quotes, with \", \\, \n, \r, \t, \0 and \u{..} for other
// control characters; every other character, non-ASCII ones included, as it is.
std::string debug_quoted(std::string_view s);

// Where objects of the argument text repeat a key. The parsed value keeps the last of the repeated
// values. Objects are named by JSON pointer ("" the root, "/actions/0"); only objects that repeat a
// key, and the containers around them, are remembered, so the size stays linear in the text.
class DuplicateKeys {
 public:
  // The keys repeated in the object at `pointer`; nullptr when it repeats none.
  const std::set<std::string>* at(std::string_view pointer) const;

  // For the reader that fills it: node 0 is the root value.
  std::size_t child(std::size_t parent, const std::string& token);
  void add(std::size_t node, const std::string& key) { repeated_[node].insert(key); }

 private:
  std::map<std::pair<std::size_t, std::string>, std::size_t> children_;
  std::map<std::size_t, std::set<std::string>> repeated_;
};

class Args {
 public:
  Args(std::string command, const std::string& args_json);

  const std::string& command() const { return command_; }

  Outcome<std::int64_t> i64(const std::string& key) const;
  Outcome<std::optional<std::int64_t>> opt_i64(const std::string& key) const;
  Outcome<std::uint64_t> u64(const std::string& key) const;
  Outcome<std::optional<std::uint64_t>> opt_u64(const std::string& key) const;
  Outcome<std::optional<std::int32_t>> opt_i32(const std::string& key) const;
  Outcome<bool> boolean(const std::string& key) const;
  Outcome<std::optional<bool>> opt_bool(const std::string& key) const;
  Outcome<std::string> text(const std::string& key) const;
  Outcome<std::optional<std::string>> opt_text(const std::string& key) const;
  Outcome<std::vector<ActionDto>> actions(const std::string& key) const;
  // The raw value of a key for readers that live elsewhere; the missing-key or bytes-payload error
  // when it cannot be had. Wrap the reader's own reason with invalid().
  Outcome<const util::json*> raw(const std::string& key) const;
  std::string invalid(const std::string& key, const std::string& why) const;

  // Managed state by type; `field` names it in the error ("state", "telemetry", ...).
  template <class T>
  Outcome<std::shared_ptr<T>> state(const App& app, const std::string& field) const {
    if (auto s = app.state<T>()) return s;
    return std::unexpected(state_missing(field));
  }
  std::string state_missing(const std::string& field) const;

 private:
  // Null when the key is missing, or when the payload was not a JSON text.
  const util::json* find(const std::string& key) const;
  std::string missing(const std::string& key) const;

  std::string command_;
  bool bytes_payload_ = false;
  bool too_deep_ = false;  // nested deeper than kMaxArgNesting: every key answers that
  util::json value_;
  DuplicateKeys duplicates_;
};

// Parses JSON text into a value and records repeated keys. Throws nlohmann's parse_error.
util::json parse_with_duplicates(const std::string& text, DuplicateKeys& duplicates);

// Reads one ActionDto element; `duplicates` are the repeated keys of that element, if it is an object.
Outcome<ActionDto> read_action(const util::json& element, const std::set<std::string>* duplicates);
// Reads a list of ActionDto; `pointer` is the JSON pointer of the list in the parsed text.
Outcome<std::vector<ActionDto>> read_actions(const util::json& list, const DuplicateKeys& duplicates,
                                             const std::string& pointer);

}  // namespace desktop
