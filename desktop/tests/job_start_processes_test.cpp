// Two processes on one data folder, and a scan file that is not what its scan wrote. The test process
// holds a real scan mid-walk (its writer stopped right after a stored batch); a second real process
// (data_folder_user) runs the app's start-up, or a rescan of the same folder, over the same data
// folder meanwhile. Nothing the first writes may be removed or replaced, and no index that is not
// what a scan wrote may take the place of the one in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "desktop/indexes/data_layout.hpp"
#include "desktop/tests/child_process.hpp"
#include "desktop/tests/desk_fixture.hpp"

using desktest::Child;
using desktest::Desk;
using desktest::Event;
using desktest::EventLog;
using desktest::json;
using desktest::write;
namespace fs = std::filesystem;

namespace {

Child data_folder_user(const Desk& d, std::vector<std::string> step) {
  std::vector<std::string> args{VARNHOLME_DATA_FOLDER_USER, d.data_dir.string()};
  args.insert(args.end(), step.begin(), step.end());
  return Child(args);
}

// Thirty folders of a hundred files of ten bytes: the walk stores several batches.
fs::path wide_tree(const fs::path& root) {
  for (int d = 0; d < 30; ++d)
    for (int f = 0; f < 100; ++f) write(root / ("d" + std::to_string(d)) / (std::to_string(f) + ".txt"), "0123456789");
  return root;
}

// A complete index of the tree, then one more file on the disk that only a new index shows.
struct Indexed {
  Desk d;
  fs::path root = wide_tree(fs::path(d.tmp.path()) / "v");
  std::int64_t id = d.add_volume(root.string());
  json before;

  Indexed() {
    EXPECT_EQ(d.scan(id)["index"], "new");
    before = d.ok("query_children", {{"volumeId", id}});
    write(root / "d0" / "new.bin", std::string(5000, 'n'));
  }

  // Starts a rescan and holds its writer right after its first stored batch; answers the job id.
  std::string start_held() {
    d.events.hold_at([](const Event& e) { return EventLog::stored_a_batch(e, e.payload.value("job_id", "")); });
    const std::string job = d.ok("scan_start", {{"volumeId", id}});
    d.events.wait_for([&](const Event& e) { return EventLog::stored_a_batch(e, job); });
    return job;
  }

  // What a scan that walked the changed tree whole shows.
  void expect_new_index() {
    const json top = d.ok("query_children", {{"volumeId", id}});
    EXPECT_EQ(top["complete"], true);
    EXPECT_EQ(top["size"], 30u * 100u * 10u + 5000u);
    EXPECT_EQ(top["rows"].size(), 30u);
  }

  std::vector<std::string> scan_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d.data_dir / "indexes")) {
      const std::string name = e.path().filename().string();
      if (name.find(".scan") != std::string::npos) out.push_back(name);
    }
    return out;
  }
};

}  // namespace

TEST(TwoProcesses, AStartBesideAScanLeavesItsFileAndTheScanPutsAWholeIndexInPlace) {
  Indexed v;
  const std::string job = v.start_held();
  const fs::path scan_file = v.d.state->layout.scan_index_path(v.id);
  const auto written = desktop::file_id(scan_file);
  ASSERT_TRUE(written.has_value());

  Child other = data_folder_user(v.d, {"start"});
  EXPECT_EQ(other.line(), "started");
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(desktop::file_id(scan_file), written) << "the other start removed or replaced the scan file";

  v.d.events.release();
  const json fin = v.d.events.scan_finished(job).payload;
  EXPECT_EQ(fin["failed"], false) << fin;
  EXPECT_EQ(fin["index"], "new");
  EXPECT_EQ(fin["files_seen"], 3001);
  v.expect_new_index();
  EXPECT_TRUE(v.scan_files().empty());
}

TEST(TwoProcesses, TwoRescansOfOneFolderRunOneAfterTheOtherAndBothPutAWholeIndexInPlace) {
  Indexed v;
  const std::string job = v.start_held();
  Child other = data_folder_user(v.d, {"rescan", std::to_string(v.id)});
  EXPECT_EQ(other.line(), "started");
  EXPECT_TRUE(other.line().starts_with("scan "));
  // The other scan waits for the volume while this one holds it.
  EXPECT_FALSE(other.wrote_more());

  v.d.events.release();
  const json ours = v.d.events.scan_finished(job).payload;
  EXPECT_EQ(ours["failed"], false) << ours;
  EXPECT_EQ(ours["index"], "new");
  const std::string theirs_line = other.line();
  ASSERT_TRUE(theirs_line.starts_with("finished ")) << theirs_line;
  const json theirs = json::parse(theirs_line.substr(9));
  EXPECT_EQ(theirs["failed"], false) << theirs;
  EXPECT_EQ(theirs["cancelled"], false);
  EXPECT_EQ(theirs["index"], "new");
  EXPECT_EQ(theirs["files_seen"], 3001);
  EXPECT_EQ(other.wait(), 0);
  v.expect_new_index();
  EXPECT_TRUE(v.scan_files().empty());
}

// What may happen to a scan file while its scan writes it; none of it may take the place of the index.
TEST(ScanInstall, AScanFileThatIsNotWhatTheScanWroteIsDiscardedAndThePreviousIndexKept) {
  const struct {
    const char* name;
    void (*damage)(const fs::path& scan_file);
    std::vector<const char*> says;  // what the failure names, one of these
  } cases[] = {
      {"removed, as a start beside it once did",
       [](const fs::path& f) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f.string() + suffix);
       },
       {"replaced or removed while the scan wrote it"}},
      {"a row written by another writer",
       [](const fs::path& f) {
         auto db = core::Db::open(f);
         ASSERT_TRUE(db.has_value());
         ASSERT_TRUE(
             db->exec("INSERT INTO nodes (volume_id, parent_id, name, path_hash, is_dir) "
                      "SELECT id, NULL, 'stray', 0, 0 FROM volumes;"));
       },
       {"nodes where the scan stored"}},
      {"pages overwritten in its log",
       [](const fs::path& f) {
         // The walk's first batch is in the log: its middle third becomes junk.
         const fs::path log = f.string() + "-wal";
         const auto size = fs::file_size(log);
         ASSERT_GT(size, 3u * 4096u);
         std::fstream io(log, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(static_cast<std::streamoff>(size / 3));
         const std::string junk(size / 3, '\x55');
         io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       // Found by the check before the rename, or by the scan itself when it reads a damaged page.
       {"its pages are damaged", "malformed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Indexed v;
    const std::string job = v.start_held();
    c.damage(v.d.state->layout.scan_index_path(v.id));
    v.d.events.release();

    const json fin = v.d.events.scan_finished(job).payload;
    EXPECT_EQ(fin["failed"], true) << fin;
    const std::string said = fin["message"];
    EXPECT_TRUE(std::any_of(c.says.begin(), c.says.end(), [&](const char* s) {
      return said.find(s) != std::string::npos;
    })) << said;
    EXPECT_EQ(fin["index"], "previous");
    EXPECT_EQ(v.d.ok("scan_status", {{"jobId", job}})["state"], "error");
    EXPECT_EQ(v.d.ok("query_children", {{"volumeId", v.id}}), v.before);
    EXPECT_TRUE(v.scan_files().empty());
    // The volume is not stuck: the next scan puts its index in place.
    EXPECT_EQ(v.d.scan(v.id)["index"], "new");
    v.expect_new_index();
  }
}
