/*
 * Turns the contents of two small files into values that telemetry can start with, whatever state
 * the files are in. Both loaders go through read_text and then a strict parser, and text the
 * parser refuses counts the same as no file. The fallbacks differ: a bad id is replaced by a fresh
 * one, which is also written to disk if possible, while bad consent reads as on and its file is
 * left untouched.
 */
#include "desktop/telemetry/usage_files.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "core/draft/store.hpp"
#include "util/json.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace desktop::telemetry {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the layout and returns the digits alone, in lower case. With `hyphenated` set, a hyphen
// must stand at 8, 13, 18 and 23 and nowhere else; without it, none may appear. A result is
// therefore 32 long: 36 - 4, or 32 as given.
std::optional<std::string> hex_digits(std::string_view s, bool hyphenated) {
  static constexpr std::size_t hyphens[] = {8, 13, 18, 23};
  if (s.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool at_hyphen = hyphenated && (i == hyphens[0] || i == hyphens[1] || i == hyphens[2] || i == hyphens[3]);
    if (at_hyphen) {
      if (s[i] != '-') return std::nullopt;
    } else if (is_hex(s[i])) {
      digits += util::ascii_lower(s[i]);
    } else {
      return std::nullopt;
    }
  }
  return digits;
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view text) {
  std::optional<std::string> digits;
  // The length picks the form: 38 is 36 plus two braces, and 45 is 36 behind the nine characters
  // of "urn:uuid:".
  if (text.size() == 32) {
    digits = hex_digits(text, false);
  } else if (text.size() == 36) {
    digits = hex_digits(text, true);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    digits = hex_digits(text.substr(1, 36), true);
  } else if (text.size() == 45 && util::ascii_istarts_with(text, "urn:uuid:")) {
    digits = hex_digits(text.substr(9), true);
  }
  if (!digits) return std::nullopt;
  const std::string& d = *digits;
  return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) + "-" + d.substr(20);
}

std::string load_install_id(const std::filesystem::path& file) {
  if (auto text = read_text(file)) {
    if (auto id = parse_uuid(util::trim_ws(*text))) return *id;
  }
  std::string id = core::draft::new_uuid_v4();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // A failed write is ignored: this run keeps the new id, the next start makes another.
  (void)util::write_private_file(file, id);
  return id;
}

std::optional<bool> parse_usage_enabled(std::string_view text) {
  // A byte-order mark is not white space to a strict reader.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parsed object holds one value per key, so a repeated key would go unnoticed there. The
  // callback sees the keys as they are read: {"enabled":true,"enabled":false} counts 2 and is
  // refused, while {"a":{"enabled":true},"enabled":false} counts 1, because the inner key lies at
  // depth 2.
  int enabled_keys = 0;
  const util::json::parser_callback_t count_keys = [&](int depth, util::json::parse_event_t event, util::json& parsed) {
    if (event == util::json::parse_event_t::key && depth == 1 && parsed == "enabled") ++enabled_keys;
    return true;
  };
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  const util::json value = util::json::parse(text, count_keys, false);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_object()) {
    const auto it = value.find("enabled");
    if (enabled_keys != 1 || it == value.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  }
  if (value.is_array() && value.size() == 1 && value[0].is_boolean()) return value[0].get<bool>();
  return std::nullopt;
}

bool load_usage_enabled(const std::filesystem::path& file) {
  const auto text = read_text(file);
  if (!text) return true;
  return parse_usage_enabled(*text).value_or(true);
}

std::string usage_json(bool enabled) { return enabled ? R"({"enabled":true})" : R"({"enabled":false})"; }

}  // namespace desktop::telemetry
