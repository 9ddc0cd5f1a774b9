/*
 * Turns text into JSON values under a depth limit, and values and floating-point numbers back into
 * text. Parsing checks the depth through the parser's callback while the tree is built, whereas
 * nesting_within counts brackets in the raw text and builds nothing. float_for_json goes through
 * float_text, so both show the same digits.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace util {

std::expected<json, std::string> parse_untrusted_json(std::string_view text, std::size_t max_depth) {
  bool too_deep = false;
  // A container below the bound is dropped as it opens, so the tree never grows deeper than that.
  auto bound = [&](int depth, json::parse_event_t event, json&) {
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // The outermost container arrives with depth 0, so with max_depth 2 the text [[[ passes at 0
    // and 1 and sets the flag at 2.
    if (opens && static_cast<std::size_t>(depth) >= max_depth) too_deep = true;
    return !too_deep;
  };
  json value;
  try {
    value = json::parse(text, bound, true, false);
  } catch (const json::parse_error& e) {
    // Depth wins over a syntax error found later in the same text: the parser reads on after a
    // refused container, so both can occur.
    if (!too_deep) return std::unexpected(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const json::out_of_range&) {
    // A number beyond a double's range (1e400) is thrown as this, not as a parse error.
    if (!too_deep) return std::unexpected("invalid JSON: number out of range");
  }
  if (too_deep) return std::unexpected(fmt::format("JSON nested deeper than {} levels", max_depth));
  return value;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string float_text(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc{} ? std::string(buf, end) : std::string("0");
}

std::string double_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc{} ? std::string(buf, end) : std::string("0");
}

double float_for_json(float value) {
  const std::string text = float_text(value);
  double out = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so the inner quote of "a\"]" does not end the string and
      // its bracket stays uncounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // A stray closing bracket at depth 0 is ignored below, as the unsigned count would wrap
      // round.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace util
