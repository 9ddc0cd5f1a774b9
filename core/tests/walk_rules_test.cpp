// Scan settings, name rules and the pseudo-filesystem rule.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/scan/progress.hpp"
#include "core/scan/walk_rules.hpp"
#include "scan_tree.hpp"

using core::scan::ScanOptions;
namespace scan = core::scan;

TEST(ScanOptions, DefaultsAndFreshSkipList) {
  ScanOptions o = ScanOptions::make("/some/root");
  EXPECT_EQ(o.root, "/some/root");
  EXPECT_EQ(o.batch_size, 1000u);
  EXPECT_EQ(o.worker_count, 0u);
  EXPECT_TRUE(o.include_hidden);
  EXPECT_TRUE(o.clear_existing);
  const std::vector<std::string> expected = {".Spotlight-V100",  ".fseventsd",
                                             ".TemporaryItems",  "$RECYCLE.BIN",
                                             ".Trashes",         ".DocumentRevisions-V100",
                                             ".VolumeIcon.icns", ".com.apple.timemachine.donotpresent"};
  EXPECT_EQ(o.skip_names, expected);
  // Each call to make hands out its own copy of the list, so emptying this one must not shorten
  // the next.
  o.skip_names.clear();
  EXPECT_EQ(ScanOptions::make("/x").skip_names, expected);
}

// The batch size is held between 500 and 2000: 499 is raised to 500, 1999 passes unchanged and
// 5000 is cut to 2000.
TEST(ScanOptions, EffectiveBatchSizeClamps) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 500},     {499, 500},   {500, 500},   {501, 501},
                                                           {1000, 1000}, {1999, 1999}, {2000, 2000}, {5000, 2000}};
  for (auto [given, want] : cases) {
    ScanOptions o = ScanOptions::make("/");
    o.batch_size = given;
    EXPECT_EQ(o.effective_batch_size(), want) << given;
  }
}

// A requested count is capped at 16 whatever the hardware has, so 20 gives 16 and 16 on a single
// core stays 16. Zero means choose from the hardware, with at most 4 and at least 1: 8 cores give
// 4, 2 give 2, and an unknown count of 0 gives 1.
TEST(ScanOptions, EffectiveWorkerCount) {
  struct Case {
    std::uint64_t requested;
    unsigned hardware;
    std::uint64_t want;
  } cases[] = {{3, 8, 3}, {20, 8, 16}, {16, 1, 16}, {1, 0, 1}, {0, 8, 4}, {0, 2, 2}, {0, 4, 4}, {0, 0, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(ScanOptions::effective_worker_count(c.requested, c.hardware), c.want) << c.requested << "/" << c.hardware;
  // Without arguments the result depends on the machine running the test, so only the range for
  // the default request of 0 can be checked.
  ScanOptions o = ScanOptions::make("/");
  EXPECT_GE(o.effective_worker_count(), 1u);
  EXPECT_LE(o.effective_worker_count(), 4u);
}

namespace {

// Kept apart from the tests so that the same tables can run both under the default locale and
// under the Turkish one.
void check_name_rules() {
  const auto& defaults = scan::default_skip_names();
  struct Case {
    const char* name;
    bool skipped;
  } skip_cases[] = {
      {".Trashes", true},
      {".trashes", true},
      {".TRASHES", true},
      {"$recycle.bin", true},
      {"$RECYCLE.BIN", true},
      {".documentrevisions-v100", true},
      {".Trashes2", false},
      {"x.Trashes", false},
      {"Trashes", false},
      {"", false},
      {"$RECYCLE.B\xC4\xB0N", false},  // capital dotted I is not ASCII and never folds to 'i'
      {"$recycle.b\xC4\xB1n", false},  // nor does dotless i
  };
  for (const auto& c : skip_cases) EXPECT_EQ(scan::should_skip(c.name, defaults), c.skipped) << c.name;
  EXPECT_FALSE(scan::should_skip(".Trashes", {}));
  // Non-ASCII bytes must match exactly.
  const std::vector<std::string> turkish = {"İndirilenler"};
  EXPECT_TRUE(scan::should_skip("İndirilenler", turkish));
  // The stored name begins with the two-byte İ, which an ASCII i does not match. The next line
  // fails for the inner letters: İ there against a plain i in the list.
  EXPECT_FALSE(scan::should_skip("indirilenler", turkish));
  EXPECT_FALSE(scan::should_skip("İNDİRİLENLER", turkish));
  EXPECT_TRUE(scan::should_skip("İNDIRILENLER", std::vector<std::string>{"İndirilenler"}));

  // The entries "." and ".." do not count as hidden, but "..." is an ordinary name that starts
  // with a dot.
  struct Hidden {
    const char* name;
    bool hidden;
  } hidden_cases[] = {{"", false},   {".", false},   {"..", false}, {".a", true},
                      {"...", true}, {".git", true}, {"a.", false}, {"a", false}};
  for (const auto& c : hidden_cases) EXPECT_EQ(scan::is_hidden_name(c.name), c.hidden) << c.name;
}

}  // namespace

TEST(SkipRules, NamesAndHidden) { check_name_rules(); }

TEST(SkipRules, FoldAsciiOnlyUnderTurkishLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "tr_TR.UTF-8 locale missing (scripts/setup makes it)";
  check_name_rules();
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, "C");
}

TEST(SkipRules, PseudoFilesystemMagics) {
  // Values such as 0xcafe4a11 do not fit a signed 32-bit integer; the literal is unsigned, so it
  // widens to a positive 64-bit number without sign extension.
  const std::int64_t pseudo[] = {0x9fa0,
                                 0x62656572,
                                 0x1cd1,
                                 0x27e0eb,
                                 0x63677270,
                                 0x64626720,
                                 0x74726163,
                                 0x73636673,
                                 0x6165676C,
                                 static_cast<std::int64_t>(0xcafe4a11),
                                 0x62656570,
                                 0x19800202,
                                 static_cast<std::int64_t>(0x958458f6),
                                 0x65735543};
  for (std::int64_t m : pseudo) EXPECT_TRUE(scan::is_pseudo_fs_type(m)) << std::hex << m;
  const std::int64_t real[] = {0xEF53, 0x01021994, 0x58465342, 0x9123683E, 0x794c7630};  // ext4 tmpfs xfs btrfs overlay
  for (std::int64_t m : real) EXPECT_FALSE(scan::is_pseudo_fs_type(m)) << std::hex << m;
}

TEST(SkipRules, PseudoFilesystemsOnThisMachine) {
  scan_test::TempDir tmp;
  EXPECT_FALSE(scan::is_pseudo_filesystem(tmp.path()));
  EXPECT_TRUE(scan::is_pseudo_filesystem("/proc"));
  EXPECT_TRUE(scan::is_pseudo_filesystem("/proc/self"));
  if (std::filesystem::exists("/sys/kernel")) {
    EXPECT_TRUE(scan::is_pseudo_filesystem("/sys/kernel"));
  }
  // A path that does not exist is answered with false, not with an error.
  EXPECT_FALSE(scan::is_pseudo_filesystem(tmp.path() / "missing"));
  // devtmpfs shares tmpfs's magic number; the mount table tells them apart.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // In mountinfo a lone dash stands before the filesystem type, after a varying number of
    // optional fields. Searching for the dash and the type together finds it without counting
    // columns.
    const bool devtmpfs = line.find(" - devtmpfs ") != std::string::npos;
    const bool tmpfs = line.find(" - tmpfs ") != std::string::npos;
    if (!devtmpfs && !tmpfs) continue;
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point;
    fields >> id >> parent >> devno >> root >> mount_point;
    // mountinfo writes spaces and similar characters in mount points as backslash escapes, so such
    // a path could not be opened as read. Mounts on single files are passed over too.
    if (mount_point.find('\\') != std::string::npos || !std::filesystem::is_directory(mount_point)) continue;
    // On a tmpfs line the flag is false, so this one check covers both kinds of mount.
    EXPECT_EQ(scan::is_pseudo_filesystem(mount_point), devtmpfs) << mount_point;
  }
}

TEST(SkipRules, CanonicalUnderComparesWholeComponents) {
  // "/a/bc" begins with the text "/a/b" but is a different component, so it is outside. The root
  // counts as under itself, and a trailing slash on the root changes nothing.
  struct Case {
    const char* p;
    const char* root;
    bool under;
  } cases[] = {{"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true}, {"/a/bc", "/a/b", false},
               {"/a", "/a/b", false},    {"/x", "/", true},      {"/a/b/c", "/a/b/", true}};
  for (const auto& c : cases) EXPECT_EQ(scan::canonical_under(c.p, c.root), c.under) << c.p << " in " << c.root;
}

TEST(SkipRules, DirChainHoldsOnlyAncestors) {
  // child returns a new chain and leaves its parent as it was, so a and b both extend root without
  // seeing each other. Here a holds (1, 10) and (1, 11), its own folder included.
  const scan::DirChain root = scan::DirChain().child(1, 10);
  const scan::DirChain a = root.child(1, 11);
  const scan::DirChain b = root.child(1, 12);
  EXPECT_TRUE(a.contains(1, 10));
  EXPECT_TRUE(a.contains(1, 11));
  EXPECT_FALSE(a.contains(1, 12));  // a sibling is not an ancestor
  EXPECT_FALSE(b.contains(1, 11));
  EXPECT_FALSE(a.contains(2, 11));  // same inode on another device
  EXPECT_EQ(a.dev(), 1u);
  EXPECT_EQ(scan::DirChain().dev(), 0u);
}
