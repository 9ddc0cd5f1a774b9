/*
 * Gives tests a directory of their own and small helpers to fill and inspect it. TempDir deletes
 * by the path it created, so copying is disabled: two owners would delete the same tree. The free
 * functions take plain path strings, such as operator/ builds, and work without a TempDir.
 */
#pragma once
// A fresh directory per test (ctest runs tests in parallel), removed with everything below it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testutil {

class TempDir {
 public:
  explicit TempDir(const std::string& parent = "") {
    std::string base = parent;
    if (base.empty()) {
      const char* env = std::getenv("TMPDIR");
      // An empty TMPDIR counts as unset.
      base = env && *env ? env : "/tmp";
    }
    std::string tmpl = base + "/varnholme-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so path_ can be taken from tmpl only
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat: true when the entry itself exists (a dangling link counts).
inline bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline std::string real(const std::string& path) { return std::filesystem::canonical(path).string(); }

}  // namespace testutil
