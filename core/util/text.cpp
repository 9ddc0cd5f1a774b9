/*
 * Folds and compares ASCII case, trims Unicode white space and checks UTF-8 over borrowed views.
 * Both trims and the validator walk the bytes through one shared decoder, which tests only lead
 * and continuation bytes; the validator adds the range checks itself. The trims return views into
 * the caller's buffer, so that buffer must outlive them.
 */
#include "core/util/text.hpp"

#include <cstring>
#include <fmt/format.h>

namespace util {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes one code point starting at s[i]; returns its length, 0 when malformed.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte such as 0x80 matches no case and yields 0.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E3 80 80 goes 0x03, 0xC0, 0x3000.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

std::string_view trim_ws_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t len = decode_at(s, i, cp);
    // A malformed byte ends the trim and stays in the result.
    if (len == 0 || !is_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_ws_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    const size_t len = decode_at(s, start, cp);
    // The character must end exactly at end; otherwise a space followed by a stray 0x80 would be
    // cut as one.
    if (len == 0 || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

std::string io_error_text(int errnum) {
  // The description is null for an unknown number, hence the fallback text.
  const char* desc = strerrordesc_np(errnum);
  return fmt::format("{} (os error {})", desc ? desc : "Unknown error", errnum);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t len = decode_at(s, i, cp);
    if (len == 0) return false;
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace util
