#pragma once
// Locale-independent text helpers. GTK calls setlocale and the UI is Turkish, so nothing here may
// depend on the C locale (no tolower, strcasecmp, strtod, std::isspace on data).
#include <string>
#include <string_view>

namespace util {

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// Trims Unicode White_Space code points (UTF-8) from both ends.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);

// "No such file or directory (os error 2)": strerror wording in English whatever the locale.
std::string io_error_text(int errnum);

// True when s is valid UTF-8.
bool valid_utf8(std::string_view s);

// Replaces each maximal ill-formed UTF-8 subsequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Every byte of a path but the unreserved ones (RFC 3986) and '/' percent-encoded with upper-case
// digits: the form of a file path in an SQLite URI and in a Trash info file's Path=.
std::string percent_encode_path(std::string_view path);

}  // namespace util
