#pragma once
// Files of the user's own data (settings, ids, window state) are readable by the user alone.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// Creates or replaces the file with `contents`, mode 0600 (an existing file is tightened too).
// A symbolic link at the path is not written through: that fails with ELOOP's text. The directory is
// not created. Error: the I/O error's text, e.g. "No such file or directory (os error 2)".
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view contents);

// The same through a new file renamed over the old one: a write the disk refuses (full, read-only)
// leaves the old file as it was, never cut short.
std::expected<void, std::string> replace_private_file(const std::filesystem::path& path, std::string_view contents);

// Creates the directory with its missing parents; the directory itself (not its parents) becomes
// 0700, also when it existed. Error: the I/O error's text.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Takes group and other access away from everything below `dir`: folders 0700, files 0600 at most.
// Links are not followed; entries that cannot be changed are passed over.
void tighten_tree(const std::filesystem::path& dir);

}  // namespace util
