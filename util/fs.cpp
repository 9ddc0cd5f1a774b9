/*
 * Tests a path with stat, reading the mode only on success.
 */
#include "util/fs.hpp"

#include <sys/stat.h>

namespace util {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace util
