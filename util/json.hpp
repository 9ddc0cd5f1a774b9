#pragma once
// The one place that turns JSON values into text, and reads JSON that comes from outside. Records
// that cross the command boundary use ordered_json (keys in declaration order); free-form values use
// json (keys sorted).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Containers nested at most this deep in JSON read from outside. Copying or comparing a value
// recurses once per level, so an unbounded depth (a 1 MiB text holds ~500,000 levels) overflows
// the stack; no file, page message or server answer of ours comes near this.
inline constexpr std::size_t kUntrustedJsonDepth = 128;

// Parses JSON that comes from a server, the page or a file; never throws. Errors: "invalid JSON at
// byte N", "invalid JSON: number out of range" and "JSON nested deeper than N levels". Repeated keys keep the last
// value; readers that must refuse them use their own SAX reader, with the same bound.
std::expected<json, std::string> parse_untrusted_json(std::string_view text,
                                                      std::size_t max_depth = kUntrustedJsonDepth);

// The optional's value, or null when it is empty: util::or_null<ordered_json>(row.file_count).
template <class Json, class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Compact, UTF-8 as is, invalid UTF-8 replaced instead of throwing.
std::string dump(const json& value);
std::string dump(const ordered_json& value);

// Shortest text of a 32-bit float, as std::to_chars(float) writes it (1/3 -> "33.333336").
std::string float_text(float value);
// Shortest text of a double.
std::string double_text(double value);

// A double whose shortest form is the float's shortest form, so a JSON writer prints
// 33.333336 instead of the widened 33.33333587646484.
double float_for_json(float value);

// True when no array or object of the JSON text lies deeper than `max_depth` levels (the outermost is
// level 1). Reads the text once without parsing it, so an attacker's ten million brackets are turned
// away in the time of one pass; brackets inside strings do not count. Malformed text is left to the
// parser.
bool nesting_within(std::string_view text, std::size_t max_depth);

}  // namespace util
