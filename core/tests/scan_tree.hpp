#pragma once
// Small real trees on disk for the scan tests, each under a fresh mkdtemp directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace scan_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnholme-scan-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions the tests took away, so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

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
  std::filesystem::path path_;
};

// Running as root ignores permission bits, so "cannot be listed" needs another form there.
inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace scan_test
