// The size estimate walks with several threads: wide and deep trees must add up to the same total
// whatever the worker count, and the reports must still come in rising order on the calling thread.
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

TEST(EstimateParallel, SameTotalForEveryWorkerCountAndReportsRiseOnTheCaller) {
  TempDir t;
  std::uint64_t expected = 0;
  for (int d = 0; d < 60; ++d) {
    for (int f = 0; f < 8; ++f) {
      const std::uint64_t size = (d * 8 + f) % 7 == 0 ? (3ull << 20) : 1000 + d + f;
      t.file("w" + std::to_string(d) + "/x/" + std::to_string(f), size);
      expected += size;
    }
  }
  std::string deep = "deep";
  for (int i = 0; i < 40; ++i) deep += "/n";
  t.file(deep + "/leaf", 12345);
  expected += 12345;

  const auto caller = std::this_thread::get_id();
  for (std::uint64_t workers : {1, 2, 4, 16}) {
    ScanOptions o = ScanOptions::make(t.path());
    o.worker_count = workers;
    std::vector<std::uint64_t> reports;
    bool on_caller = true;
    auto total = core::scan::estimate_tree_bytes(o, CancelFlag(), PauseFlag(), [&](std::uint64_t b) {
      reports.push_back(b);
      on_caller = on_caller && std::this_thread::get_id() == caller;
    });
    ASSERT_EQ(total, expected) << workers;
    EXPECT_TRUE(on_caller);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), expected);
    // The last step can coincide with the end, which reports once more.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]);
    for (std::size_t i = 2; i < reports.size(); ++i) EXPECT_LT(reports[i - 2], reports[i - 1]);
    EXPECT_GT(reports.size(), 10u);  // about one per 8 MiB counted, plus the last
  }
}

TEST(EstimateParallel, CancelWhileWalkersArePausedEndsEveryWalker) {
  TempDir t;
  for (int d = 0; d < 20; ++d) t.file("d" + std::to_string(d) + "/f", 10);
  ScanOptions o = ScanOptions::make(t.path());
  o.worker_count = 4;
  CancelFlag cancel;
  PauseFlag pause;
  pause.pause();
  std::thread canceller([&] {
    cancel.cancel();
    pause.resume();
  });
  auto total = core::scan::estimate_tree_bytes(o, cancel, pause, nullptr);
  canceller.join();
  EXPECT_FALSE(total.has_value());
}
