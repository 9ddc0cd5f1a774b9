// A scan that runs out of disk space: the indexes folder is a small tmpfs of its own (root only, so
// the test is skipped elsewhere), far too small for the index of the folder being scanned.
#include <sys/mount.h>

#include <fstream>

#include "desktop/app/texts.hpp"
#include "desktop/tests/desk_fixture.hpp"

namespace {

class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& where) : where_(where) {
    std::filesystem::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace

TEST(ScanOnAFullDisk, RemovesItsPartialIndexAndSaysTheDiskIsFull) {
  desktest::Desk desk;
  SmallDisk disk(desk.data_dir / "indexes");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::TempDir folder;
  for (int d = 0; d < 40; ++d) {
    const std::string dir = folder / ("folder-with-a-rather-long-name-" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 100; ++f)
      std::ofstream(dir + "/file-with-a-long-enough-name-to-fill-pages-" + std::to_string(f) + ".txt") << f;
  }
  const auto volume = desk.add_volume(folder.path());
  const util::json finished = desk.scan(volume);

  const std::string message = finished["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with(desktop::job_failed_text("disk is full: "))) << message;
  EXPECT_TRUE(message.ends_with("; the partial index was removed")) << message;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(desk.data_dir / "indexes" / ("1.db" + std::string(suffix)))) << suffix;
  // The registry still answers, and the volume reads as not indexed yet.
  EXPECT_EQ(desk.ok("volumes_list").size(), 1u);
  const auto children = desk.call("query_children", {{"volumeId", volume}});
  EXPECT_FALSE(children.ok);
  EXPECT_EQ(children.text, desktop::kNoIndexMessage);
}
