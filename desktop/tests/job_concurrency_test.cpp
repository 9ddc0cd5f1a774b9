// Jobs of one volume meeting each other: a scan started twice, a hash run during a scan, two hash
// runs, a cancel while paused, and a volume removed under its scan.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/db/db.hpp"
#include "core/tests/db_test_support.hpp"
#include "desktop/app/texts.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/tests/desk_fixture.hpp"

using desktest::Desk;
using desktest::Event;
using desktest::EventLog;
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
      for (int f = 0; f < 40; ++f)
        write(root / ("d" + std::to_string(d)) / (std::to_string(f) + ".txt"), std::to_string(d * 100 + f));
      ++dirs;
      files += 40;
    }
  }
};

}  // namespace

// Holds the next scan's writer right after its first batch.
void hold_the_next_walk(Desk& d) {
  d.events.hold_at([](const Event& e) { return EventLog::stored_a_batch(e, e.payload.value("job_id", "")); });
}

TEST(JobConcurrency, ASecondScanCancelsTheFirstAndRebuildsAlone) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "v");
  const auto id = d.add_volume(tree.root.string());
  ASSERT_EQ(d.scan(id)["files_seen"], tree.files);

  hold_the_next_walk(d);
  const std::string first = d.ok("scan_start", {{"volumeId", id}});
  d.events.wait_for([&](const Event& e) { return EventLog::stored_a_batch(e, first); });
  // The first is mid-walk and holds the volume when the second starts.
  const std::string second = d.ok("scan_start", {{"volumeId", id}});
  EXPECT_NE(first, second);
  d.events.release();
  json f1 = d.events.scan_finished(first).payload;
  json f2 = d.events.scan_finished(second).payload;
  EXPECT_EQ(d.ok("scan_status", {{"jobId", first}})["state"], "cancelled");
  EXPECT_EQ(f1["cancelled"], true);
  EXPECT_EQ(d.ok("scan_status", {{"jobId", second}})["state"], "done");
  EXPECT_EQ(f2["files_seen"], tree.files);
  EXPECT_EQ(f2["dirs_seen"], tree.dirs);
  // The index is the second scan's, whole.
  EXPECT_EQ(d.ok("query_children", {{"volumeId", id}})["rows"].size(), tree.dirs);
  EXPECT_EQ(d.ok("query_search", {{"volumeId", id}, {"q", "bin"}}).size(), 3u);
}

TEST(JobConcurrency, HashRunsWaitForTheScanAndForEachOther) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "v");
  const auto id = d.add_volume(tree.root.string());
  d.scan(id);

  hold_the_next_walk(d);
  const std::string scan = d.ok("scan_start", {{"volumeId", id}});
  d.events.wait_for([&](const Event& e) { return EventLog::stored_a_batch(e, scan); });
  const std::string h1 = d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}});
  const std::string h2 = d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}});
  // Neither hash run can pass the scan, which holds the volume mid-walk.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(d.ok("hash_status", {{"jobId", h1}})["state"], "running");
    EXPECT_EQ(d.ok("hash_status", {{"jobId", h2}})["state"], "running");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(d.events.named("job_progress", h1).empty());
  EXPECT_TRUE(d.events.named("job_progress", h2).empty());
  d.events.release();
  EXPECT_EQ(d.events.scan_finished(scan).payload["cancelled"], false);
  EXPECT_EQ(d.wait_job(h1)["state"], "done");
  EXPECT_EQ(d.wait_job(h2)["state"], "done");
  // Had a hash run read the index before the scan rebuilt it, the rebuild would have dropped its
  // groups; had the two runs overlapped, the group would be doubled or missing.
  json groups = d.ok("dup_list", {{"volumeId", id}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["file_count"], 3);
  // One run after the other: the second's first report comes after the first's last.
  const auto all = d.events.all();
  auto position = [&](const std::string& job, bool last) {
    std::ptrdiff_t at = -1;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].name != "job_progress" || all[i].payload["job_id"] != job) continue;
      at = static_cast<std::ptrdiff_t>(i);
      if (!last) break;
    }
    return at;
  };
  const bool h1_first = position(h1, false) < position(h2, false);
  const std::string& a = h1_first ? h1 : h2;
  const std::string& b = h1_first ? h2 : h1;
  EXPECT_LT(position(a, true), position(b, false));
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
  EXPECT_EQ(fin["message"], desktop::job_failed_text("not found: volume " + std::to_string(id)));
  EXPECT_FALSE(fs::exists(d.state->layout.volume_index_path(id)));
  EXPECT_FALSE(fs::exists(d.state->layout.scan_index_path(id)));
  EXPECT_EQ(d.ok("volumes_list"), json::array());
}

namespace {

// The file's schema, read without migrating it.
std::string schema_of(const fs::path& file) {
  auto db = core::Db::open_for_query(file);
  EXPECT_TRUE(db.has_value());
  return db ? dbtest::schema_text(*db) : std::string();
}

// Thousands of entries, so the walk stores several batches.
fs::path wide_tree(const fs::path& root) {
  for (int d = 0; d < 30; ++d)
    for (int f = 0; f < 100; ++f) write(root / ("d" + std::to_string(d)) / (std::to_string(f) + ".txt"), "x");
  return root;
}

}  // namespace

// Reads come while the scan has set most node indexes aside in the file it writes. They never meet that
// file (a first scan's volume has no index yet, and they say so), and the scan's outcome, its totals
// and the file's schema are whole, whether it is resumed or cancelled.
TEST(JobConcurrency, ReadsDuringTheWalkLeaveTheScanWhole) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "resumed");
    Desk d;
    const fs::path root = wide_tree(fs::path(d.tmp.path()) / "v");
    const auto id = d.add_volume(root.string());
    // The scan's writer is held right after its first batch, so the reads meet the walk.
    d.events.hold_at([](const Event& e) { return EventLog::stored_a_batch(e, e.payload.value("job_id", "")); });
    const std::string job = d.ok("scan_start", {{"volumeId", id}});
    d.events.wait_for([&](const Event& e) { return EventLog::stored_a_batch(e, job); });
    d.ok("scan_pause", {{"jobId", job}});
    for (int i = 0; i < 3; ++i) {
      for (const char* command : {"query_children", "query_search", "dup_list"})
        EXPECT_EQ(d.call(command, {{"volumeId", id}, {"q", "txt"}}).text, desktop::kNoIndexMessage) << command;
    }
    d.ok(cancel ? "scan_cancel" : "scan_resume", {{"jobId", job}});
    d.events.release();
    json fin = d.events.scan_finished(job).payload;
    json status = d.ok("scan_status", {{"jobId", job}});
    EXPECT_FALSE(status.contains("error")) << status;
    const auto index = d.state->layout.volume_index_path(id);
    EXPECT_EQ(schema_of(index), dbtest::fresh_schema_text());
    if (cancel) {
      EXPECT_EQ(status["state"], "cancelled");
      EXPECT_EQ(fin["cancelled"], true);
      continue;
    }
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(fin["files_seen"], 3000);
    EXPECT_FALSE(d.ok("volumes_list")[0]["last_scan_at"].is_null());
    json top = d.ok("query_children", {{"volumeId", id}})["rows"];
    ASSERT_EQ(top.size(), 30u);
    for (const auto& dir : top) EXPECT_EQ(dir["size"], 100) << dir;
    auto db = core::Db::open_for_query(index);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(db->query_i64("SELECT aggregates_valid FROM volumes WHERE id = " + std::to_string(id)).value_or(-1), 1);
  }
}

namespace {

bool has_index(const fs::path& file, const std::string& name) {
  auto db = core::Db::open_for_query(file);
  EXPECT_TRUE(db.has_value());
  if (!db) return false;
  return db->query_i64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'")
             .value_or(-1) == 1;
}

}  // namespace

// A duplicate run sets the digest index aside until its last digest is stored. The window's reads
// meanwhile, each on a connection opened anew, leave it aside: built by a read, every digest of the
// rest of the run would go through it again.
TEST(JobConcurrency, ReadsDuringADuplicateRunLeaveTheDigestIndexAside) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "v");
  const auto id = d.add_volume(tree.root.string());
  d.scan(id);
  const auto index = d.state->layout.volume_index_path(id);
  ASSERT_TRUE(has_index(index, "idx_file_hashes_hex"));

  // The run is held at its first report, which comes once it has set the index aside.
  d.events.hold_at([](const Event& e) { return e.name == "job_progress" && e.payload["message"] == "hashing"; });
  const std::string job = d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}});
  d.events.wait_for([&](const Event& e) { return e.name == "job_progress" && e.payload["job_id"] == job; });
  EXPECT_FALSE(has_index(index, "idx_file_hashes_hex"));
  for (const char* command : {"query_children", "query_search", "dup_list"}) {
    desktop::invalidate_volume_query_cache(id);
    const auto reply = d.call(command, {{"volumeId", id}, {"q", "bin"}});
    EXPECT_TRUE(reply.ok) << command << ": " << reply.text;
    EXPECT_FALSE(has_index(index, "idx_file_hashes_hex")) << "after " << command;
  }
  d.events.release();
  EXPECT_EQ(d.wait_job(job)["state"], "done");
  EXPECT_EQ(schema_of(index), dbtest::fresh_schema_text());
  json groups = d.ok("dup_list", {{"volumeId", id}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["file_count"], 3);
}

// The run's last transactions (groups, the digest index built at its end) pass through the log; with
// the window's read connection open, nothing else would give that space back.
TEST(JobConcurrency, ADuplicateRunLeavesAnEmptyLogBesideAnOpenReader) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "v");
  const auto id = d.add_volume(tree.root.string());
  d.scan(id);
  d.ok("query_children", {{"volumeId", id}});
  const std::string job = d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}});
  EXPECT_EQ(d.wait_job(job)["state"], "done");
  d.ok("query_children", {{"volumeId", id}});
  const fs::path log = d.state->layout.volume_index_path(id).string() + "-wal";
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(d.ok("dup_list", {{"volumeId", id}}).size(), 1u);
}
