// Jobs of one volume meeting each other: a scan started twice, a hash run during a scan, two hash
// runs, a cancel while paused, and a volume removed under its scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/tests/desk_fixture.hpp"

using desktest::Desk;
using desktest::Event;
using desktest::json;
using desktest::write;
namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;
  std::uint64_t files = 3, dirs = 2;
  explicit Tree(const fs::path& at) : root(at) {
    const std::string same(3000, 's');
    write(root / "a" / "1.bin", same);
    write(root / "a" / "2.bin", same);
    write(root / "b" / "3.bin", same);
    for (int d = 0; d < 30; ++d) {
      for (int f = 0; f < 40; ++f) write(root / ("d" + std::to_string(d)) / (std::to_string(f) + ".txt"), std::to_string(d * 100 + f));
      ++dirs;
      files += 40;
    }
  }
};

}  // namespace

TEST(JobConcurrency, ASecondScanCancelsTheFirstAndRebuildsAlone) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "v");
  const auto id = d.add_volume(tree.root.string());
  ASSERT_EQ(d.scan(id)["files_seen"], tree.files);

  const std::string first = d.ok("scan_start", {{"volumeId", id}});
  const std::string second = d.ok("scan_start", {{"volumeId", id}});
  EXPECT_NE(first, second);
  json f1 = d.events.scan_finished(first).payload;
  json f2 = d.events.scan_finished(second).payload;
  // The first was cancelled at once; it can only have finished if it was already past its walk.
  const std::string s1 = d.ok("scan_status", {{"jobId", first}})["state"];
  EXPECT_TRUE(s1 == "cancelled" || s1 == "done") << s1;
  EXPECT_EQ(f1["cancelled"], s1 == "cancelled");
  EXPECT_EQ(d.ok("scan_status", {{"jobId", second}})["state"], "done");
  EXPECT_EQ(f2["files_seen"], tree.files);
  EXPECT_EQ(f2["dirs_seen"], tree.dirs);
  // Whichever thread ran first, the index is the second scan's, whole.
  EXPECT_EQ(d.ok("query_children", {{"volumeId", id}}).size(), tree.dirs);
  EXPECT_EQ(d.ok("query_search", {{"volumeId", id}, {"q", "bin"}}).size(), 3u);
}

TEST(JobConcurrency, HashRunsWaitForTheScanAndForEachOther) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "v");
  const auto id = d.add_volume(tree.root.string());
  d.scan(id);

  const std::string scan = d.ok("scan_start", {{"volumeId", id}});
  d.events.wait_for([&](const Event& e) { return e.name == "job_progress" && e.payload["job_id"] == scan; });
  d.ok("scan_pause", {{"jobId", scan}});
  const std::string h1 = d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}});
  const std::string h2 = d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}});
  const std::string scan_state = d.ok("scan_status", {{"jobId", scan}})["state"];
  if (scan_state == "paused") {
    // Neither hash run can pass the paused scan, which holds the volume.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(d.ok("hash_status", {{"jobId", h1}})["state"], "running");
      EXPECT_EQ(d.ok("hash_status", {{"jobId", h2}})["state"], "running");
    }
  }
  d.ok("scan_resume", {{"jobId", scan}});
  EXPECT_EQ(d.events.scan_finished(scan).payload["cancelled"], false);
  EXPECT_EQ(d.wait_job(h1)["state"], "done");
  EXPECT_EQ(d.wait_job(h2)["state"], "done");
  // Had a hash run read the index before the scan rebuilt it, the rebuild would have dropped its
  // groups; had the two runs overlapped, the group would be doubled or missing.
  json groups = d.ok("dup_list", {{"volumeId", id}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["file_count"], 3);
}

TEST(JobConcurrency, CancelWhilePausedEndsCancelled) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "v");
  const auto id = d.add_volume(tree.root.string());
  const std::string job = d.ok("scan_start", {{"volumeId", id}});
  d.ok("scan_pause", {{"jobId", job}});
  EXPECT_EQ(d.ok("scan_status", {{"jobId", job}})["state"], "paused");
  d.ok("scan_cancel", {{"jobId", job}});
  json fin = d.events.scan_finished(job).payload;
  EXPECT_EQ(fin["cancelled"], true);
  EXPECT_TRUE(fin["message"].get<std::string>().starts_with("iptal · ")) << fin["message"];
  json status = d.ok("scan_status", {{"jobId", job}});
  EXPECT_EQ(status["state"], "cancelled");
  EXPECT_FALSE(status.contains("error"));
  // Pausing or resuming a finished job leaves its state alone.
  d.ok("scan_resume", {{"jobId", job}});
  d.ok("scan_pause", {{"jobId", job}});
  EXPECT_EQ(d.ok("scan_status", {{"jobId", job}})["state"], "cancelled");
  EXPECT_TRUE(d.ok("volumes_list")[0]["last_scan_at"].is_null());
}

TEST(JobConcurrency, AVolumeRemovedUnderItsScanLeavesNoIndexBehind) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "v");
  const auto id = d.add_volume(tree.root.string());
  const std::string job = d.ok("scan_start", {{"volumeId", id}});
  d.ok("scan_pause", {{"jobId", job}});
  EXPECT_EQ(d.ok("volume_remove", {{"id", id}}), nullptr);
  EXPECT_EQ(d.ok("volumes_list"), json::array());
  d.ok("scan_resume", {{"jobId", job}});
  json fin = d.events.scan_finished(job).payload;
  json status = d.ok("scan_status", {{"jobId", job}});
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["error"], "not found: volume " + std::to_string(id));
  EXPECT_EQ(fin["message"], "hata: not found: volume " + std::to_string(id));
  EXPECT_FALSE(fs::exists(d.state->layout.volume_index_path(id)));
  EXPECT_EQ(d.ok("volumes_list"), json::array());
}
