#pragma once
// Small real trees on disk for the scan tests, each under a fresh temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace scan_test {

class TempDir {
 public:
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // A file of `size` bytes (sparse: no blocks written), parents created.
  void file(const std::string& rel, std::uint64_t size = 0) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(path_ / rel); }
  // A symbolic link at rel whose target text is `target` (relative targets resolve from rel's folder).
  void link(const std::string& rel, const std::string& target) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
  }

 private:
  testutil::TempDir dir_;
  std::filesystem::path path_{dir_.path()};
};

}  // namespace scan_test
