#pragma once
// Small questions about paths on the file system.
#include <string>

namespace util {

// True when the path names a folder, following symbolic links; false for anything else and on any error.
bool is_directory(const std::string& path);

}  // namespace util
