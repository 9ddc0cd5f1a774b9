/*
 * Hashes real files written to a scratch directory and checks the digest text, the block lengths
 * handed to the progress callback, the errors for paths that cannot be hashed, and the file
 * identity kept with a digest. Tests share no state, since each one builds its own Scratch.
 * hash_file_sha256_with_progress gives the hex text itself, while digest_regular_file gives a
 * record with hex, device and inode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/hash/sha256.hpp"
#include "hash_fixture.hpp"

namespace {

namespace fs = std::filesystem;

// A scratch directory only: the digest needs no index.
struct Scratch : hash_test::Volume {
  std::string write(const std::string& name, const std::string& content) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the content is complete before a test hashes the path.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name).string();
  }
};

TEST(Sha256File, KnownDigestsAndBlockLengths) {
  Scratch s;
  struct Case {
    const char* name;
    std::string content;
    const char* hex;
    std::vector<std::uint64_t> blocks;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", {}},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", {3}},
      // Exactly one block, then a block and a half: the buffer is 1 MiB, never more.
      {"one-mib",
       std::string(1048576, 'a'),
       "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360",
       {1048576}},
      {"one-and-half-mib", std::string(1572864, 'a'), nullptr, {1048576, 524288}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> blocks;
    auto hex = core::hash::hash_file_sha256_with_progress(s.write(c.name, c.content),
                                                          [&](std::uint64_t n) { blocks.push_back(n); });
    ASSERT_TRUE(hex) << hex.error().text();
    EXPECT_EQ(hex->size(), 64u);
    // The one-and-half-mib case carries no digest, so only its length and blocks are checked:
    // 1572864 bytes must be reported as 1048576, then 524288.
    if (c.hex) {
      EXPECT_EQ(*hex, c.hex);
    }
    EXPECT_EQ(blocks, c.blocks);
  }
}

TEST(Sha256File, OnlyRegularFilesAreRead) {
  Scratch s;
  std::string target = s.write("target", "abc");
  // The link's target is a regular file with content, so the refusal shows that the link itself is
  // judged and not followed.
  fs::create_symlink(target, s.path("link"));
  ASSERT_EQ(::mkfifo(s.path("fifo").c_str(), 0600), 0);
  fs::create_directory(s.path("dir"));
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"link", "io: not a regular file"},
      // A FIFO with no writer would block a plain open or read for ever.
      {"fifo", "io: not a regular file"},
      {"dir", "io: not a regular file"},
      {"missing", "io: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays false only if the refusal comes before any block is reported.
    bool called = false;
    auto hex =
        core::hash::hash_file_sha256_with_progress(s.path(c.name).string(), [&](std::uint64_t) { called = true; });
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(hex.error().text(), c.text);
    EXPECT_FALSE(called);
  }
}

TEST(Sha256File, MissingFileErrorNamesItsPath) {
  Scratch s;
  const std::string missing = s.path("missing").string();
  auto d = core::hash::digest_regular_file(missing, nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "io: No such file or directory (os error 2)");
  EXPECT_EQ(d.error().os_error, ENOENT);
  EXPECT_EQ(d.error().path, missing);
}

TEST(Sha256File, UnreadableFileIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  Scratch s;
  std::string p = s.write("secret", "abc");
  fs::permissions(p, fs::perms::none);
  auto hex = core::hash::hash_file_sha256_with_progress(p, nullptr);
  ASSERT_FALSE(hex);
  EXPECT_EQ(hex.error().text(), "io: Permission denied (os error 13)");
}

TEST(Sha256File, DigestCarriesTheFileIdentity) {
  Scratch s;
  std::string a = s.write("a", "same");
  // b is a second name for a's inode, while c holds equal bytes in an inode of its own; this
  // separates same file from same content.
  fs::create_hard_link(a, s.path("b"));
  std::string c = s.write("c", "same");
  auto da = core::hash::digest_regular_file(a, nullptr);
  auto db = core::hash::digest_regular_file(s.path("b").string(), nullptr);
  auto dc = core::hash::digest_regular_file(c, nullptr);
  ASSERT_TRUE(da && db && dc);
  EXPECT_EQ(da->hex, dc->hex);
  // An inode number is unique only within one file system, so identity is the pair of device and
  // inode.
  EXPECT_EQ(std::pair(da->device, da->inode), std::pair(db->device, db->inode));
  EXPECT_NE(da->inode, dc->inode);
}

}  // namespace
