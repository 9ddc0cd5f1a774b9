#pragma once
// Files of the user's own data (settings, ids, window state) are readable by the user alone.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// Creates or replaces the file with `contents`, mode 0600 (an existing file is tightened too).
// The directory is not created. Error: the I/O error's text, e.g. "No such file or directory (os error 2)".
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace util
