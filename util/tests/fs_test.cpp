/*
 * Builds one small tree in a fresh temporary folder and checks util::is_directory on each kind of
 * entry: folder, file, working link, dangling link and a name that does not exist.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/fs.hpp"

TEST(IsDirectory, FollowsLinksAndRefusesEverythingElse) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name into this array, so it must be writable.
  char pattern[] = "/tmp/varnholme-util-fs-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directory(root / "dir");
  std::ofstream(root / "file") << "x";
  fs::create_directory_symlink(root / "dir", root / "link-to-dir");
  fs::create_symlink(root / "gone", root / "dangling");
  struct Case {
    const char* name;
    bool directory;
  } cases[] = {{"dir", true}, {"link-to-dir", true}, {"file", false}, {"dangling", false}, {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::is_directory((root / c.name).string()), c.directory);
  }
  fs::remove_all(root);
}
