/*
 * Writes through util::write_private_file into a temporary directory, then reads back content and
 * permission bits to check creation, replacement and failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/tests/temp_dir.hpp"
#include "util/private_file.hpp"

namespace {

unsigned mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
  return st.st_mode & 0777;
}

std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(PrivateFile, IsCreatedForTheUserAlone) {
  testutil::TempDir tmp;
  const std::string file = tmp / "settings.json";
  ASSERT_TRUE(util::write_private_file(file, "{\"a\":1}").has_value());
  EXPECT_EQ(read(file), "{\"a\":1}");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(PrivateFile, AnExistingFileIsReplacedAndTightened) {
  testutil::TempDir tmp;
  const std::string file = tmp / "settings.json";
  // The unnamed stream closes at the end of this statement, so the text is on disk before the next
  // steps. It is longer than its replacement, so a leftover tail would fail the content check.
  std::ofstream(file) << "a much longer earlier content";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(util::write_private_file(file, "short").has_value());
  EXPECT_EQ(read(file), "short");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(PrivateFile, AMissingDirectoryIsAnIoError) {
  testutil::TempDir tmp;
  const auto r = util::write_private_file(tmp / "none/settings.json", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}
