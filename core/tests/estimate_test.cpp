// The size estimate on real trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "core/scan/estimate.hpp"
#include "scan_tree.hpp"

using core::CancelFlag;
using core::PauseFlag;
using core::scan::ScanOptions;
using scan_test::TempDir;

namespace {

// A 64-bit base keeps sums such as 20 * MiB in the same type as the reported totals.
constexpr std::uint64_t MiB = 1ull << 20;

struct Run {
  std::optional<std::uint64_t> total;
  std::vector<std::uint64_t> reports;
};

// The callback appends to r.reports, so a test can compare the exact sequence of progress values
// and not just the final total. The defaults mean no cancellation and no pausing.
Run estimate(const ScanOptions& o, const CancelFlag& cancel = {}, const std::optional<PauseFlag>& pause = {}) {
  Run r;
  r.total = core::scan::estimate_tree_bytes(o, cancel, pause, [&](std::uint64_t b) { r.reports.push_back(b); });
  return r;
}

// A missing total is recorded as a failure but turned into 0, because a helper that returns a
// value cannot use the ASSERT macros.
std::uint64_t total_of(const TempDir& t, bool include_hidden = true) {
  ScanOptions o = ScanOptions::make(t.path());
  o.include_hidden = include_hidden;
  auto r = estimate(o);
  EXPECT_TRUE(r.total.has_value());
  return r.total.value_or(0);
}

}  // namespace

TEST(Estimate, ReportsEveryEightMebibytesAndAtTheEnd) {
  TempDir t;
  for (int i = 0; i < 20; ++i) t.file("f/" + std::to_string(i), MiB);
  auto r = estimate(ScanOptions::make(t.path()));
  EXPECT_EQ(r.total, 20 * MiB);
  EXPECT_EQ(r.reports, (std::vector<std::uint64_t>{8 * MiB, 16 * MiB, 20 * MiB}));
}

TEST(Estimate, UnlistableRootReportsZeroOnce) {
  TempDir t;
  t.file("plain", 5);
  // A root that is missing and one that is a plain file both give a total of 0. An empty total is
  // what a cancelled run gives, so the two outcomes stay distinguishable.
  for (auto root : {t / "missing", t / "plain"}) {
    auto r = estimate(ScanOptions::make(root));
    EXPECT_EQ(r.total, 0u);
    EXPECT_EQ(r.reports, std::vector<std::uint64_t>{0});
  }
}

TEST(Estimate, CancelledBeforeOrWhilePausedGivesNothing) {
  TempDir t;
  t.file("a", 10);
  CancelFlag c;
  c.cancel();
  auto r = estimate(ScanOptions::make(t.path()), c);
  EXPECT_FALSE(r.total.has_value());
  EXPECT_TRUE(r.reports.empty());

  CancelFlag c2;
  PauseFlag p;
  p.pause();
  // Nothing ever resumes p, so only the cancel from this thread can end the paused estimate below.
  std::thread canceller([&] { c2.cancel(); });
  auto r2 = estimate(ScanOptions::make(t.path()), c2, p);
  canceller.join();
  EXPECT_FALSE(r2.total.has_value());
  EXPECT_TRUE(r2.reports.empty());
}

TEST(Estimate, LinksCountNothingAndHardLinksOnce) {
  TempDir outside;
  outside.file("big", 1000);
  TempDir t;
  t.file("data/f", 7);
  t.file("sib/g", 11);
  t.link("data/to_f", "f");
  t.link("data/to_outside", (outside / "big").string());
  t.link("data/to_sib", "../sib");
  t.link("data/dangling", "nowhere");
  t.link("sib/up", "..");
  t.link("sib/top", t.path().string());
  std::filesystem::create_hard_link(t / "data/f", t / "sib/f-again");
  std::filesystem::create_hard_link(t / "data/f", t / "f-thrice");
  // The three names of data/f count 7 once and sib/g adds 11. Following to_outside would add 1000,
  // and following up or top would walk back into the tree.
  EXPECT_EQ(total_of(t), 7u + 11u);
}

TEST(Estimate, HiddenAndSkippedNames) {
  TempDir t;
  t.file(".cache/deep/x", 100);
  t.file(".Trashes/y", 1000);
  t.file("dir/.DS_Store", 10);
  t.file("dir/visible", 1);
  // The sizes show which files were counted: 111 is 100 + 10 + 1, so .Trashes is left out even
  // when hidden names are included.
  EXPECT_EQ(total_of(t, false), 1u);
  EXPECT_EQ(total_of(t, true), 111u);
}

TEST(Estimate, PathUnderRoot) {
  TempDir t;
  t.dir("a/b");
  t.dir("a/bc");
  t.link("lnk", "a/b");
  using core::scan::path_under_root;
  EXPECT_TRUE(path_under_root(t / "a/b", t / "a"));
  EXPECT_TRUE(path_under_root(t / "a", t / "a"));
  // The string a/bc begins with a/b, so a plain prefix comparison would wrongly accept it.
  EXPECT_FALSE(path_under_root(t / "a/bc", t / "a/b"));
  EXPECT_TRUE(path_under_root(t / "lnk", t / "a/b"));  // canonicalised first
  EXPECT_TRUE(path_under_root(t / "a/b/../b", t / "a"));
  EXPECT_TRUE(path_under_root("/rel/missing/x", "/rel/missing"));  // compared unchanged when missing
}

TEST(Estimate, PseudoFilesystemRootIsNotWalked) {
  auto r = estimate(ScanOptions::make("/proc"));
  EXPECT_EQ(r.total, 0u);
}
