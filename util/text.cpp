/*
 * Implements ASCII case folding, Unicode trimming, UTF-8 checking and repair, errno wording and
 * path escaping on raw bytes, without consulting the C locale. Trimming and validation share one
 * decoder that checks only the byte structure, and validation adds the range checks itself. Repair
 * walks the bytes on its own, because it must know how much of a broken sequence to replace.
 */
#include "util/text.hpp"

#include <fmt/format.h>
#include <cstring>

namespace util {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Bytes outside A-Z must match exactly, so non-ASCII letters differing in case compare unequal.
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
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes one code point starting at s[i]; returns its length, 0 when malformed.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE3 is 1110 0011, so 3. A continuation byte such
  // as 0x80 fits no pattern and gives 0.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

// The result is a view into the caller's buffer, which must outlive it. Malformed bytes stop the
// trimming and are kept.
std::string_view trim_ws_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t len = decode_at(s, i, cp);
    if (len == 0 || !is_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_ws_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Steps back over continuation bytes to the lead byte, at most four bytes in all.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    const size_t len = decode_at(s, start, cp);
    // The decoded length must reach exactly to end. In a space followed by a stray 0x80, start
    // lands on the space with length 1, short of end, so nothing is cut.
    if (len == 0 || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

std::string io_error_text(int errnum) {
  // strerrordesc_np returns an untranslated description, or null for an unknown number.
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

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // The narrowed second-byte ranges rule out overlong forms after E0 and F0, surrogates after
      // ED, and values past U+10FFFF after F4.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < s.size(); ++j) {
      const auto b = static_cast<unsigned char>(s[i + j]);
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    // j counts the lead byte plus the accepted ones, so the byte that broke the sequence is read
    // again as a new start: E2 82 41 becomes one U+FFFD followed by "A".
    if (j == need + 1) {
      out.append(s.substr(i, j));
    } else {
      out += kReplacement;  // one replacement for the maximal ill-formed prefix
    }
    i += j;
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index within 0 to 15: 0xC3 becomes %C3. A literal '%' is escaped
  // too, as %25, so an already encoded path would be encoded twice.
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace util
