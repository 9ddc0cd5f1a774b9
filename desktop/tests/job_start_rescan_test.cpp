// A scan writes its index beside the one in use and puts it in place only when it is better: these
// tests stop real scans of real folders mid-walk (the writer held after a stored batch) and read the
// volume through the real commands before and after; a first scan cut short, or stopped before its walk,
// leaves the next one to measure the tree again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/db/db.hpp"
#include "core/scan/estimate.hpp"
#include "core/tests/db_test_support.hpp"
#include "desktop/app/texts.hpp"
#include "desktop/tests/desk_fixture.hpp"

using desktest::Desk;
using desktest::Event;
using desktest::EventLog;
using desktest::json;
using desktest::write;
namespace fs = std::filesystem;

namespace {

// Thirty folders of a hundred files of `bytes` bytes each: the walk stores several batches.
fs::path wide_tree(const fs::path& root, std::size_t bytes, int dirs = 30) {
  for (int d = 0; d < dirs; ++d)
    for (int f = 0; f < 100; ++f)
      write(root / ("d" + std::to_string(d)) / (std::to_string(f) + ".txt"), std::string(bytes, 'x'));
  return root;
}

// The top-level rows as name -> (size, file count).
std::map<std::string, std::pair<std::uint64_t, json>> totals(const json& rows) {
  std::map<std::string, std::pair<std::uint64_t, json>> out;
  for (const auto& r : rows) out[r["name"].get<std::string>()] = {r["size"].get<std::uint64_t>(), r["file_count"]};
  return out;
}

// The files a scan leaves in "indexes" besides the volumes' own.
std::vector<std::string> scan_files(const Desk& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d.data_dir / "indexes")) {
    const std::string name = e.path().filename().string();
    if (name.find(".scan") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Starts a scan and holds its writer right after its first stored batch; answers the job id.
std::string start_held(Desk& d, std::int64_t volume) {
  d.events.hold_at([](const Event& e) { return EventLog::stored_a_batch(e, e.payload.value("job_id", "")); });
  const std::string job = d.ok("scan_start", {{"volumeId", volume}});
  d.events.wait_for([&](const Event& e) { return EventLog::stored_a_batch(e, job); });
  return job;
}

json cancel_held(Desk& d, const std::string& job) {
  d.ok("scan_cancel", {{"jobId", job}});
  d.events.release();
  return d.events.scan_finished(job).payload;
}

}  // namespace

TEST(Rescan, CancelledKeepsTheCompleteIndexAndItsTotalsForEveryRead) {
  Desk d;
  const fs::path root = wide_tree(fs::path(d.tmp.path()) / "v", 10);
  const auto id = d.add_volume(root.string());
  ASSERT_EQ(d.scan(id)["cancelled"], false);
  const json before = d.ok("query_children", {{"volumeId", id}});
  const std::string scanned_at = d.ok("volumes_list")[0]["last_scan_at"];
  // The disk changes, so a rescan that replaced the index would show it.
  write(root / "d0" / "new.bin", std::string(5000, 'n'));

  const std::string job = start_held(d, id);
  // Mid-walk every read answers from the index in use, whole.
  EXPECT_EQ(d.ok("query_children", {{"volumeId", id}}), before);
  EXPECT_EQ(d.ok("query_search", {{"volumeId", id}, {"q", "txt"}}).size(), 500u);
  EXPECT_EQ(d.ok("dup_list", {{"volumeId", id}}), json::array());
  EXPECT_TRUE(fs::is_regular_file(d.state->layout.scan_index_path(id)));

  const json fin = cancel_held(d, job);
  EXPECT_EQ(fin["cancelled"], true);
  EXPECT_EQ(fin["failed"], false);
  EXPECT_EQ(fin["index"], "previous");
  const json status = d.ok("scan_status", {{"jobId", job}});
  EXPECT_EQ(status["state"], "cancelled");
  EXPECT_EQ(status["message"], desktop::scan_job_cancelled_kept_text(fin["files_seen"]));

  const json after = d.ok("query_children", {{"volumeId", id}});
  EXPECT_EQ(after, before);
  EXPECT_EQ(after["complete"], true);
  for (const auto& [name, t] : totals(after["rows"])) EXPECT_EQ(t.first, 1000u) << name;
  EXPECT_EQ(d.ok("volumes_list")[0]["last_scan_at"], scanned_at);
  EXPECT_TRUE(scan_files(d).empty());

  // The kept index is still the one a rescan replaces.
  const json done = d.scan(id);
  EXPECT_EQ(done["index"], "new");
  const json rescanned = d.ok("query_children", {{"volumeId", id}});
  EXPECT_EQ(totals(rescanned["rows"])["d0"].first, 6000u);
  EXPECT_TRUE(scan_files(d).empty());
}

// A folder removed while its scan runs takes its index with it: however the scan then ends, it says
// that no index is left rather than that the previous one is in use.
TEST(Rescan, AFolderRemovedDuringItsScanEndsWithNoIndex) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled after the removal" : "left to run after the removal");
    Desk d;
    const fs::path root = wide_tree(fs::path(d.tmp.path()) / "v", 10);
    const auto id = d.add_volume(root.string());
    ASSERT_EQ(d.scan(id)["cancelled"], false);
    const std::string job = start_held(d, id);
    EXPECT_EQ(d.ok("volume_remove", {{"id", id}}), nullptr);
    json fin;
    if (cancel) {
      fin = cancel_held(d, job);
    } else {
      d.events.release();
      fin = d.events.scan_finished(job).payload;
    }
    EXPECT_EQ(fin["index"], "none");
    EXPECT_FALSE(fs::exists(d.state->layout.volume_index_path(id)));
    EXPECT_EQ(d.ok("volumes_list"), json::array());
  }
}

TEST(FirstScan, CancelledShowsTheTotalsOfWhatItWalkedMarkedIncomplete) {
  Desk d;
  const fs::path root = wide_tree(fs::path(d.tmp.path()) / "v", 10);
  const auto id = d.add_volume(root.string());

  const std::string job = start_held(d, id);
  // No index yet: reads say so in the page's words, never with SQLite's.
  for (const char* command : {"query_children", "query_search", "dup_list"}) {
    const auto r = d.call(command, {{"volumeId", id}, {"q", "txt"}});
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.text, desktop::kNoIndexMessage) << command;
  }
  const json fin = cancel_held(d, job);
  EXPECT_EQ(fin["cancelled"], true);
  EXPECT_EQ(fin["index"], "partial");
  EXPECT_TRUE(scan_files(d).empty());

  const json top = d.ok("query_children", {{"volumeId", id}});
  EXPECT_EQ(top["complete"], false);
  // Each folder holds what the walk stored below it, counted.
  auto db = core::Db::open_for_query(d.state->layout.volume_index_path(id));
  ASSERT_TRUE(db.has_value());
  std::uint64_t shown = 0;
  for (const auto& row : top["rows"]) {
    const std::int64_t stored = db->query_i64("SELECT COUNT(*) FROM nodes WHERE is_dir = 0 AND parent_id = " +
                                              std::to_string(row["id"].get<std::int64_t>()))
                                    .value();
    EXPECT_EQ(row["size"], stored * 10) << row;
    EXPECT_EQ(row["file_count"], stored) << row;
    shown += row["size"].get<std::uint64_t>();
  }
  EXPECT_GT(shown, 0u);
  EXPECT_EQ(top["size"], shown);
  // The mark is the index's own: the app started again over the same data folder reads it too.
  EXPECT_FALSE(db->volume_scan_complete(id).value());
  desktop::App again;
  again.set_data_dir(d.data_dir);
  auto restarted = desktop::setup_app_state(again);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  const auto reread = desktest::call_on(again, "query_children", {{"volumeId", id}});
  ASSERT_TRUE(reread.ok) << reread.text;
  EXPECT_EQ(reread.value(), top);
  // The file is a whole index: the indexes the walk set aside are back.
  EXPECT_EQ(dbtest::schema_text(*db), dbtest::fresh_schema_text());
  EXPECT_TRUE(d.ok("volumes_list")[0]["last_scan_at"].is_null());
  EXPECT_TRUE(d.ok("volumes_list")[0]["has_index"].get<bool>());
}

TEST(FirstScan, APartialIndexGivesWayToTheNextScanEvenOneCutShort) {
  Desk d;
  const fs::path root = wide_tree(fs::path(d.tmp.path()) / "v", 10);
  const auto id = d.add_volume(root.string());
  ASSERT_EQ(cancel_held(d, start_held(d, id))["index"], "partial");
  write(root / "zz-new" / "only.bin", "12345");

  // Cut short again: the newer walk replaces the older one, it is no worse.
  ASSERT_EQ(cancel_held(d, start_held(d, id))["index"], "partial");
  EXPECT_EQ(d.ok("query_children", {{"volumeId", id}})["complete"], false);

  const json done = d.scan(id);
  EXPECT_EQ(done["index"], "new");
  const json top = d.ok("query_children", {{"volumeId", id}});
  EXPECT_EQ(top["complete"], true);
  EXPECT_EQ(top["size"], 30u * 100u * 10u + 5u);
  EXPECT_FALSE(d.ok("volumes_list")[0]["last_scan_at"].is_null());
}

TEST(Rescan, AStaleScanFileIsClearedAndNeverRead) {
  Desk d;
  const fs::path root = wide_tree(fs::path(d.tmp.path()) / "v", 10);
  const auto id = d.add_volume(root.string());
  // What a process that died mid-scan leaves: a scan file with a log beside it.
  const fs::path stale = d.state->layout.scan_index_path(id);
  write(stale, "not a database");
  write(stale.string() + "-wal", "stale log");
  const json fin = d.scan(id);
  EXPECT_EQ(fin["failed"], false);
  EXPECT_EQ(fin["files_seen"], 3000);
  EXPECT_TRUE(scan_files(d).empty());
  EXPECT_EQ(d.ok("query_children", {{"volumeId", id}})["rows"].size(), 30u);
}

TEST(FirstScan, AfterOneCutShortTheNextTakesItsExpectedSizeFromTheEstimateNotThePart) {
  Desk d;
  // More folders than the walk holds in flight while its writer is held, so the cut leaves some unread.
  constexpr std::uint64_t kWhole = 120u * 100u * 10u + 10u * 10u;
  const fs::path root = wide_tree(fs::path(d.tmp.path()) / "v", 10, 120);
  // Files beside the root's folders come with the first batch, which may otherwise hold folders alone.
  for (int f = 0; f < 10; ++f) write(root / ("top" + std::to_string(f) + ".txt"), std::string(10, 't'));
  const auto id = d.add_volume(root.string());
  ASSERT_EQ(cancel_held(d, start_held(d, id))["index"], "partial");
  const std::uint64_t walked = d.ok("query_children", {{"volumeId", id}})["size"];
  ASSERT_GT(walked, 0u);
  ASSERT_LT(walked, kWhole);

  const std::string job = d.ok("scan_start", {{"volumeId", id}});
  EXPECT_EQ(d.events.scan_finished(job).payload["index"], "new");
  const auto progress = d.events.named("job_progress", job);
  ASSERT_FALSE(progress.empty());
  // The part's total is no size of the tree: the tree is measured first, as for a first scan.
  EXPECT_EQ(progress.front().payload["message"], desktop::kEstimatingMessage);
  int past_the_part = 0;
  for (const auto& e : progress) {
    if (e.payload["message"] == desktop::kEstimatingMessage) continue;
    EXPECT_EQ(e.payload["bytes_total"], kWhole) << e.payload;
    const auto done = e.payload["bytes_done"].get<std::uint64_t>();
    if (done < kWhole) {
      EXPECT_LT(e.payload["pct"].get<double>(), 100.0) << e.payload;
    }
    past_the_part += done > walked ? 1 : 0;
  }
  EXPECT_GT(past_the_part, 0);
}

TEST(FirstScan, CancelledBeforeItsWalkLeavesNoIndexAndReadsSaySoInThePagesWords) {
  Desk d;
  const fs::path root = fs::path(d.tmp.path()) / "v";
  // A file past the estimate's first report, and many folders still to be listed when it comes.
  write(root / "big.bin", "");
  fs::resize_file(root / "big.bin", core::scan::report_every_bytes + 1);
  for (int i = 0; i < 2000; ++i) write(root / ("d" + std::to_string(i)) / "f.txt", "x");
  const auto id = d.add_volume(root.string());

  bool stopped_in_estimate = false;
  // The walkers may list every folder before the cancel lands: the job then stops right before its
  // walk, which must read the same; it is tried again for a stop inside the estimate.
  for (int attempt = 0; attempt < 5 && !stopped_in_estimate; ++attempt) {
    d.events.hold_at(
        [](const Event& e) { return e.name == "job_progress" && e.payload["message"] == desktop::kEstimatingMessage; });
    const std::string job = d.ok("scan_start", {{"volumeId", id}});
    d.events.wait_for([&](const Event& e) { return e.name == "job_progress" && e.payload["job_id"] == job; });
    const json fin = cancel_held(d, job);
    SCOPED_TRACE(fin.dump());
    const std::string message = fin["message"];
    stopped_in_estimate = message == desktop::kEstimateStoppedMessage;
    if (!stopped_in_estimate) {
      EXPECT_EQ(message, desktop::kScanStoppedBeforeStartMessage);
    }
    EXPECT_EQ(fin["cancelled"], true);
    EXPECT_EQ(fin["failed"], false);
    EXPECT_EQ(fin["index"], "none");
    for (const char* n : {"files_seen", "dirs_seen", "errors_skipped", "hidden_skipped"}) EXPECT_EQ(fin[n], 0) << n;
    EXPECT_EQ(d.ok("scan_status", {{"jobId", job}})["state"], "cancelled");
    EXPECT_FALSE(fs::exists(d.state->layout.volume_index_path(id)));
    EXPECT_TRUE(scan_files(d).empty());
    const json listed = d.ok("volumes_list")[0];
    EXPECT_EQ(listed["has_index"], false);
    EXPECT_TRUE(listed["last_scan_at"].is_null());
    const auto read = d.call("query_children", {{"volumeId", id}});
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.text, desktop::kNoIndexMessage);
  }
  EXPECT_TRUE(stopped_in_estimate);

  // Nothing of the stopped job stands in the way of the next scan, which measures the tree again.
  const std::string job = d.ok("scan_start", {{"volumeId", id}});
  const json fin = d.events.scan_finished(job).payload;
  EXPECT_EQ(fin["index"], "new");
  EXPECT_EQ(fin["files_seen"], 2001);
  const auto progress = d.events.named("job_progress", job);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().payload["message"], desktop::kEstimatingMessage);
  EXPECT_EQ(progress.back().payload["bytes_total"], core::scan::report_every_bytes + 1 + 2000);
}
