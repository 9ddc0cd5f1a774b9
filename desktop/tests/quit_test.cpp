// The end of the app's work as a quit runs it: every job is cancelled and waited for, a job that
// cannot end in time holds the quit only for its bound, and nothing starts afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/app/quit.hpp"
#include "desktop/indexes/volume_lock.hpp"
#include "desktop/tests/desk_fixture.hpp"

using desktest::Desk;
using desktest::Event;
using desktest::EventLog;
using desktest::json;
namespace fs = std::filesystem;

namespace {

// Enough folders that a walk held after its first batch is far from its end.
fs::path wide_tree(const fs::path& root) {
  desktest::write(root / "same-1.bin", std::string(4000, 'x'));
  desktest::write(root / "same-2.bin", std::string(4000, 'x'));
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 30; ++f)
      desktest::write(root / ("d" + std::to_string(d)) / (std::to_string(f) + ".txt"), std::to_string(d * 100 + f));
  return root;
}

std::string state_of(Desk& d, const std::string& job) { return d.ok("scan_status", {{"jobId", job}})["state"]; }

bool scan_files_left(const fs::path& data_dir) {
  for (const auto& e : fs::directory_iterator(data_dir / "indexes"))
    if (e.path().filename().string().find(".scan") != std::string::npos) return true;
  return false;
}

class Quit : public ::testing::Test {
 protected:
  Quit() {
    volume = d.add_volume(wide_tree(fs::path(d.tmp.path()) / "v").string());
    d.scan(volume);
  }

  // A rescan paused at the start of its walk, and a hash run waiting for the volume it holds. The
  // pause comes while the scan waits for the volume (held here), so the walk stops at its first folder.
  std::pair<std::string, std::string> paused_scan_and_waiting_hash() {
    auto held = desktop::VolumeLock::try_acquire(d.state->layout.volume_index_path(volume));
    EXPECT_TRUE(held.has_value());
    const std::string scan = d.ok("scan_start", {{"volumeId", volume}});
    d.ok("scan_pause", {{"jobId", scan}});
    held.reset();
    // The scan has taken the volume once it can no longer be had here.
    while (desktop::VolumeLock::try_acquire(d.state->layout.volume_index_path(volume)))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string hash = d.ok("hash_start", {{"volumeId", volume}, {"minSize", 1}});
    EXPECT_EQ(state_of(d, scan), "paused");
    EXPECT_EQ(state_of(d, hash), "running");
    return {scan, hash};
  }

  Desk d;
  std::int64_t volume = 0;
};

}  // namespace

TEST_F(Quit, EveryJobIsCancelledAndHasEndedWhenItReturns) {
  const auto [scan, hash] = paused_scan_and_waiting_hash();

  ASSERT_TRUE(desktop::end_app_work(d.app, std::chrono::seconds(60)));
  EXPECT_EQ(d.state->jobs.threads->running(), 0u);
  EXPECT_EQ(state_of(d, scan), "cancelled");
  EXPECT_EQ(state_of(d, hash), "cancelled");
  // The scan ended as a cancelled scan does: told, its own file gone, the index it replaced kept.
  EXPECT_EQ(d.events.scan_finished(scan).payload["cancelled"], true);
  EXPECT_FALSE(scan_files_left(d.data_dir));
  EXPECT_EQ(d.ok("query_search", {{"volumeId", volume}, {"q", "same"}}).size(), 2u);
}

TEST_F(Quit, AJobStartedAfterwardsIsCancelledWithoutRunning) {
  ASSERT_TRUE(desktop::end_app_work(d.app, std::chrono::seconds(60)));
  const std::size_t events_before = d.events.all().size();
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"scan_start", {{"volumeId", volume}}}, {"hash_start", {{"volumeId", volume}, {"minSize", 1}}}}) {
    SCOPED_TRACE(command);
    const std::string job = d.ok(command, args);
    EXPECT_EQ(state_of(d, job), "cancelled");
  }
  EXPECT_EQ(d.state->jobs.threads->running(), 0u);
  EXPECT_EQ(d.events.all().size(), events_before);
  EXPECT_TRUE(d.ok("dup_list", {{"volumeId", volume}}).empty());
}

// A job that reaches no cancel point (here: held inside the event it emits) holds the end only for
// the bound; once it can go on, it ends cancelled and a second wait sees it gone.
TEST_F(Quit, AJobThatCannotEndHoldsItOnlyForItsBound) {
  d.events.hold_at([](const Event& e) { return EventLog::stored_a_batch(e, e.payload.value("job_id", "")); });
  const std::string scan = d.ok("scan_start", {{"volumeId", volume}});
  d.events.wait_for([&](const Event& e) { return EventLog::stored_a_batch(e, scan); });

  EXPECT_FALSE(desktop::end_app_work(d.app, std::chrono::milliseconds(200)));
  EXPECT_EQ(d.state->jobs.threads->running(), 1u);
  d.events.release();
  EXPECT_TRUE(desktop::end_app_work(d.app, std::chrono::seconds(60)));
  EXPECT_EQ(state_of(d, scan), "cancelled");
}
