// The volume lock across processes, with another real process holding or asking for it (util-linux
// flock on the lock file, as a job of another app process on the same data folder would hold it).
#include "desktop/indexes/volume_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "core/tests/temp_dir.hpp"
#include "desktop/indexes/data_layout.hpp"
#include "desktop/tests/child_process.hpp"
#include "desktop/tests/desk_fixture.hpp"

using desktest::Child;
using desktop::VolumeLock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Folder {
  testutil::TempDir tmp;
  fs::path indexes = fs::path(tmp.path()) / "indexes";
  fs::path index = indexes / "7.db";
  fs::path lock_file = VolumeLock::lock_file_path(index);

  Folder() { fs::create_directories(indexes); }

  // Another process holding the volume until it is killed.
  Child holder() const { return desktest::flock_holder(lock_file); }
  // Whether another process can take the volume now (flock -n answers 1 when it is held).
  bool other_process_takes_it() const {
    Child probe({"/usr/bin/flock", "-n", lock_file.string(), "/bin/true"});
    return probe.wait() == 0;
  }
};

}  // namespace

TEST(VolumeLock, HeldHereKeepsOtherProcessesOutUntilItIsLetGo) {
  Folder f;
  auto held = VolumeLock::try_acquire(f.index);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(f.other_process_takes_it());
  held->release();
  EXPECT_TRUE(f.other_process_takes_it());
  EXPECT_TRUE(fs::exists(f.lock_file)) << "a lock file is never deleted";
}

TEST(VolumeLock, HeldByAnotherProcessKeepsEveryWayOfTakingItWaitingUntilThatProcessEnds) {
  Folder f;
  Child other = f.holder();
  ASSERT_EQ(other.line(), "held");

  EXPECT_FALSE(VolumeLock::try_acquire(f.index).has_value());
  core::CancelFlag cancel;
  auto waiting = std::async(std::launch::async, [&] { return VolumeLock::acquire(f.index, cancel).has_value(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  cancel.cancel();
  EXPECT_FALSE(waiting.get()) << "a cancelled job gives up waiting";

  // Work that cannot be handed to another process waits for it, and is then the caller's to run.
  bool handed = false;
  auto cleaning = std::async(std::launch::async, [&] {
    auto lock = VolumeLock::try_acquire_or_hand_over(f.index, [&] { handed = true; });
    return lock.has_value();
  });
  EXPECT_EQ(cleaning.wait_for(300ms), std::future_status::timeout);
  other.kill_hard();
  EXPECT_TRUE(cleaning.get());
  EXPECT_FALSE(handed);

  core::CancelFlag fresh;
  EXPECT_TRUE(VolumeLock::acquire(f.index, fresh).has_value()) << "a killed holder's lock is free";
}

// Start-up removes what a scan that died left, never the file of a scan another process still runs.
TEST(VolumeLock, StartUpLeavesTheScanFileOfAVolumeHeldByAnotherProcess) {
  Folder f;
  for (const char* suffix : {".scan", ".scan-wal", ".scan-shm", ".scan-journal"})
    desktest::write(f.index.string() + suffix, "x");
  desktest::write(f.indexes / "8.db.scan", "x");  // a scan that died: nobody holds volume 8
  Child other = f.holder();
  ASSERT_EQ(other.line(), "held");

  desktop::remove_stale_scan_indexes(f.indexes);
  for (const char* suffix : {".scan", ".scan-wal", ".scan-shm", ".scan-journal"})
    EXPECT_TRUE(fs::exists(f.index.string() + suffix)) << suffix;
  EXPECT_FALSE(fs::exists(f.indexes / "8.db.scan"));

  other.kill_hard();
  desktop::remove_stale_scan_indexes(f.indexes);
  for (const char* suffix : {".scan", ".scan-wal", ".scan-shm", ".scan-journal"})
    EXPECT_FALSE(fs::exists(f.index.string() + suffix)) << suffix;
}
