#pragma once
// Reading JSON from a model server we do not control: nesting depth is capped, invalid UTF-8 is
// refused, and keys repeated inside one object are remembered so record readers can refuse them
// (nlohmann's own parser silently keeps the last one).
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace llm {

inline constexpr std::size_t kMaxJsonDepth = util::kUntrustedJsonDepth;

// Arrays whose path `applies` to keep only their first `keep` elements; the others are read past, never
// built, and only counted, so that a long list costs no memory beyond its own text.
struct ArrayCap {
  bool (*applies)(std::string_view array_path) = nullptr;
  std::size_t keep = 0;
};

class StrictDoc {
 public:
  // Error texts are our own: "invalid JSON at byte N", "JSON nested deeper than N levels".
  static std::expected<StrictDoc, std::string> parse(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                                     ArrayCap cap = {});

  const nlohmann::json& root() const { return root_; }
  // True when `key` appeared more than once in the object found at `object_path`: a JSON pointer
  // ("" is the root, then "/key" and "/index" segments, keys escaped by pointer_segment).
  bool repeated(std::string_view object_path, std::string_view key) const;
  // How many elements of the capped array at `array_path` were read past.
  std::size_t left_out(std::string_view array_path) const;

 private:
  friend class StrictSax;
  nlohmann::json root_;
  std::set<std::pair<std::string, std::string>> repeats_;  // object path, key
  std::map<std::string, std::size_t, std::less<>> left_out_;
};

// Reads one object of a wire record: known keys are looked up one by one, anything else is ignored.
// Every problem is reported once, naming the record ("... in struct ModelEntry").
class RecordReader {
 public:
  RecordReader(const StrictDoc& doc, const nlohmann::json& value, std::string path, std::string_view record);

  // The value is an object; otherwise an error naming the record.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Present key (null included) or nullptr; a repeated key sets the error and gives nullptr.
  const nlohmann::json* find(std::string_view key);
  // Required key: nullptr with the error set when it is missing.
  const nlohmann::json* require(std::string_view key);
  // Records a wrong type for a key.
  void wrong_type(std::string_view key, const nlohmann::json& value, std::string_view expected);
  // A text that may be missing or null.
  bool optional_text(std::string_view key, std::optional<std::string>& out);
  // A text that must be present and not null.
  bool required_text(std::string_view key, std::string& out);

  std::string child_path(std::string_view key) const;

 private:
  const StrictDoc& doc_;
  const nlohmann::json& value_;
  std::string path_;
  std::string record_;
  std::string error_;
};

// A key as one segment of a JSON pointer: "~" becomes "~0" and "/" becomes "~1", so that a key holding
// a slash can never name the same place as two nested keys.
std::string pointer_segment(std::string_view key);

// "null", "boolean", "integer", "floating point", "string", "array", "object".
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace llm
