// Scans that run out of disk space: the indexes folder is a small tmpfs of its own (root only, so the
// test is skipped elsewhere), too small for the index of the folder being scanned.
#include <sys/mount.h>

#include <fstream>

#include "desktop/app/texts.hpp"
#include "desktop/tests/desk_fixture.hpp"

namespace {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& where, const std::string& size) : where_(where) {
    std::filesystem::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

// Folders of files with long names, whose index outgrows a small disk.
void fill_with_files(const std::filesystem::path& root, int folders) {
  for (int d = 0; d < folders; ++d) {
    const std::string dir = root / ("folder-with-a-rather-long-name-" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 100; ++f)
      std::ofstream(dir + "/file-with-a-long-enough-name-to-fill-pages-" + std::to_string(f) + ".txt") << f;
  }
}

// Nothing of a scan's own file is left on the disk it filled.
void expect_no_scan_file(const std::filesystem::path& indexes) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(indexes / ("1.db.scan" + std::string(suffix)))) << suffix;
}

}  // namespace

TEST(ScanOnAFullDisk, AFirstScanRemovesWhatItWroteAndSaysTheDiskIsFull) {
  desktest::Desk desk;
  SmallDisk disk(desk.data_dir / "indexes", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::TempDir folder;
  fill_with_files(folder.path(), 40);
  const auto volume = desk.add_volume(folder.path());
  const util::json finished = desk.scan(volume);

  EXPECT_EQ(finished["message"], desktop::job_failed_text(desktop::kScanDiskFullMessage));
  EXPECT_EQ(finished["failed"], true);
  EXPECT_EQ(finished["index"], "none");
  expect_no_scan_file(desk.data_dir / "indexes");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(desk.data_dir / "indexes" / ("1.db" + std::string(suffix)))) << suffix;
  // The registry still answers, and the volume reads as not indexed yet.
  EXPECT_EQ(desk.ok("volumes_list").size(), 1u);
  const auto children = desk.call("query_children", {{"volumeId", volume}});
  EXPECT_FALSE(children.ok);
  EXPECT_EQ(children.text, desktop::kNoIndexMessage);
}

TEST(ScanOnAFullDisk, ARescanKeepsTheLastIndexAndSaysSoInThePagesWords) {
  desktest::Desk desk;
  SmallDisk disk(desk.data_dir / "indexes", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::TempDir folder;
  fill_with_files(folder.path(), 2);
  const auto volume = desk.add_volume(folder.path());
  ASSERT_EQ(desk.scan(volume)["index"], "new");
  const util::json before = desk.ok("query_children", {{"volumeId", volume}});
  const util::json listed = desk.ok("volumes_list");
  // The folder grows past what the disk can hold as an index next to the one in use.
  fill_with_files(folder.path(), 60);

  const util::json finished = desk.scan(volume);
  EXPECT_EQ(finished["message"], desktop::job_failed_text(desktop::kScanDiskFullKeptMessage));
  EXPECT_EQ(finished["failed"], true);
  EXPECT_EQ(finished["cancelled"], false);
  EXPECT_EQ(finished["index"], "previous");
  expect_no_scan_file(desk.data_dir / "indexes");
  EXPECT_EQ(desk.ok("query_children", {{"volumeId", volume}}), before);
  EXPECT_EQ(desk.ok("volumes_list"), listed);
  EXPECT_EQ(desk.ok("query_search", {{"volumeId", volume}, {"q", "long-enough"}}).size(), 200u);
}

// The disk fills after the walk, while the scan's log is folded into its file: SQLite may then speak of
// an I/O error, and the page still reads that the disk is full.
TEST(ScanOnAFullDisk, ADiskThatFillsWhileTheLogIsFoldedInIsToldAsFull) {
  desktest::Desk desk;
  const auto indexes = desk.data_dir / "indexes";
  SmallDisk disk(indexes, "2m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::TempDir folder;
  fill_with_files(folder.path(), 4);
  const auto volume = desk.add_volume(folder.path());
  // Held at the walk's last line, before the log is folded in and the index put in place.
  desk.events.hold_at([](const desktest::Event& e) {
    return e.name == "job_progress" && e.payload["message"].is_string() &&
           e.payload["message"].get<std::string>().starts_with("tamam");
  });
  const std::string job = desk.ok("scan_start", {{"volumeId", volume}});
  desk.events.wait_for([&](const desktest::Event& e) {
    return e.name == "job_progress" && e.payload["job_id"] == job && e.payload["message"].is_string() &&
           e.payload["message"].get<std::string>().starts_with("tamam");
  });
  {
    std::ofstream filler(indexes / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  desk.events.release();
  const util::json finished = desk.events.scan_finished(job).payload;
  std::filesystem::remove(indexes / "filler");

  EXPECT_EQ(finished["message"], desktop::job_failed_text(desktop::kScanDiskFullMessage));
  EXPECT_EQ(finished["failed"], true);
  EXPECT_EQ(finished["index"], "none");
  expect_no_scan_file(indexes);
}
