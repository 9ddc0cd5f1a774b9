/*
 * Checks how jobs are numbered, listed and cancelled, how progress reports reach both a shared
 * status and the window's events, and how a mount point is classed. The progress tests share one
 * setup: an App whose emitter feeds an EventLog, a SharedStatus, and a JobProgressContext that
 * ties both to a job id. A report writes the status, and for hash and estimate runs a pace object
 * then decides whether an event goes out too. The pace remembers what was sent before, so one
 * object has to serve a whole run; scan reports take none.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/scan/estimate.hpp"
#include "desktop/bridge/records.hpp"
#include "desktop/jobs/job_progress.hpp"
#include "desktop/jobs/job_start.hpp"
#include "desktop/jobs/jobs.hpp"
#include "desktop/tests/desk_fixture.hpp"

using namespace desktop;

namespace {
std::string text(const util::ordered_json& j) { return util::dump(j); }

// Registers a job with no thread behind it, so its state stays as given until a test changes it.
// The registry gets a copy of the handle and the caller keeps the other; the tests rely on both
// sharing flags and status, since they cancel through the registry and look at the returned
// handle.
JobHandle handle_for(JobRegistry& r, const std::string& kind, std::int64_t volume, JobState state,
                     std::string* id_out = nullptr) {
  const std::string id = r.next_job_id(kind);
  JobStatus s = new_job_status(id, volume);
  s.state = state;
  JobHandle h{core::CancelFlag(), core::PauseFlag(), std::make_shared<SharedStatus>(s)};
  r.insert(id, h);
  if (id_out) *id_out = id;
  return h;
}
}  // namespace

TEST(JobRegistry, OneCounterForBothKindsAndByteOrderedLists) {
  JobRegistry r;
  EXPECT_EQ(r.next_job_id("scan"), "scan-1");
  EXPECT_EQ(r.next_job_id("scan"), "scan-2");
  EXPECT_EQ(r.next_job_id("hash"), "hash-3");
  // Uses up numbers 4 to 9 of the shared counter. The ids inserted below are written out by hand,
  // so the list test doesn't depend on what the counter gives next.
  for (int i = 4; i < 10; ++i) r.next_job_id("scan");
  for (const char* id : {"scan-2", "scan-10", "hash-3"})
    r.insert(id, {{}, {}, std::make_shared<SharedStatus>(new_job_status(id, 1))});
  std::vector<std::string> ids;
  for (const auto& s : r.list_statuses()) ids.push_back(s.id);
  // Ids compare as bytes, not as numbers: 'h' sorts before 's', and "scan-10" before "scan-2"
  // because '1' is less than '2'. Insertion order plays no part.
  EXPECT_EQ(ids, (std::vector<std::string>{"hash-3", "scan-10", "scan-2"}));
  EXPECT_EQ(r.status_of("scan-10")->id, "scan-10");
  EXPECT_FALSE(r.status_of("scan-99").has_value());
  EXPECT_FALSE(r.get("nope").has_value());
}

TEST(JobRegistry, CancellingAVolumeTouchesOnlyItsActiveJobs) {
  JobRegistry r;
  auto done = handle_for(r, "scan", 1, JobState::Done);
  auto paused = handle_for(r, "hash", 1, JobState::Paused);
  auto running = handle_for(r, "scan", 1, JobState::Running);
  auto other = handle_for(r, "scan", 2, JobState::Running);
  // The pause flag is separate from JobState::Paused, so it has to be raised by hand here.
  // Cancelling must lower it again, or a thread waiting on the pause would not wake to see its
  // cancel flag.
  paused.pause.pause();
  r.cancel_running_for_volume(1);
  EXPECT_FALSE(done.cancel.is_cancelled());
  EXPECT_TRUE(paused.cancel.is_cancelled());
  EXPECT_FALSE(paused.pause.is_paused());
  EXPECT_EQ(paused.status->copy().state, JobState::Paused);  // its thread sets cancelled when it ends
  EXPECT_TRUE(running.cancel.is_cancelled());
  EXPECT_FALSE(other.cancel.is_cancelled());
  EXPECT_EQ(done.status->copy().state, JobState::Done);
}

TEST(JobStatusJson, LeavesOutErrorAndMessageOnly) {
  JobStatus s = new_job_status("scan-1", 3);
  // An unknown pct or volume_id is written as null, while an unset error or message loses its key
  // altogether.
  EXPECT_EQ(text(to_json(s)), R"({"id":"scan-1","state":"running","pct":null,"volume_id":3})");
  s.volume_id.reset();
  EXPECT_EQ(text(to_json(s)), R"({"id":"scan-1","state":"running","pct":null,"volume_id":null})");
  // The percentage is a float and is printed with the fewest digits that give the same float back,
  // hence 66.66667; widened to double first, it would print a longer tail.
  s = {"hash-3", JobState::Error, 2.0f / 3.0f * 100.0f, "boom", 1, "son"};
  EXPECT_EQ(text(to_json(s)),
            R"({"id":"hash-3","state":"error","pct":66.66667,"error":"boom","volume_id":1,"message":"son"})");
  std::vector<JobStatus> list = {
      new_job_status("a", 1), {"b", JobState::Done, {}, {}, 1, {}}, {"c", JobState::Paused, {}, {}, 2, {}}};
  // Running and paused both count as active; the finished "b" drops out and the input order is
  // kept.
  auto active = collect_active_jobs(list);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].id, "a");
  EXPECT_EQ(active[1].id, "c");
  EXPECT_EQ(text(serialize_job_statuses({list[1]})), R"([{"id":"b","state":"done","pct":null,"volume_id":1}])");
  // The first element names std::pair so that the list has a type; the bare braces after it take
  // theirs from it.
  for (auto [state, name] : {std::pair{JobState::Running, "running"},
                             {JobState::Paused, "paused"},
                             {JobState::Done, "done"},
                             {JobState::Cancelled, "cancelled"},
                             {JobState::Error, "error"}}) {
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(job_state_text(state), name);
  }
}

TEST(JobCallbacks, ScanProgressPercentFromTheRecordOrTheExpectedTotal) {
  // One input record and expected total, with the percentage they must give. An expected total of
  // 0 gives no percentage, just like a missing one, so nothing is divided by zero.
  struct Case {
    std::optional<float> record_pct;
    std::uint64_t bytes;
    std::optional<std::uint64_t> expected;
    std::optional<float> pct;
  } cases[] = {
      {55.5f, 1, 3, 55.5f},                                         // the record's own wins
      {std::nullopt, 1, 3, static_cast<float>(1.0 / 3.0 * 100.0)},  // double first, then float
      {std::nullopt, 5, 3, 100.0f},                                 // a grown tree stays at 100
      {std::nullopt, 5, std::nullopt, std::nullopt},
      {std::nullopt, 5, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    core::scan::ScanProgress p;
    p.pct = c.record_pct;
    p.bytes = c.bytes;
    // Compared without tolerance, so the order of rounding matters: 1 of 3 worked out in double
    // gives 33.333332 as a float, while float arithmetic throughout gives 33.333336.
    EXPECT_EQ(scan_pct(p, c.expected), c.pct);
  }

  desktest::EventLog log;
  App app;
  app.set_emitter(log.emitter());
  auto status = std::make_shared<SharedStatus>(new_job_status("scan-4", 1));
  // A value from before the reports, so the checks below show that it is replaced.
  status->value.pct = 12.0f;
  JobProgressContext ctx{"scan-4", status, app, 3};
  core::scan::ScanProgress p;
  p.message = "taranıyor";
  p.bytes = 1;
  // Neither phase nor items appears in the payloads expected below; only the message, the
  // percentage and the byte counts travel.
  p.phase = "walking";
  p.items = 9;
  report_scan_progress(ctx, p);
  EXPECT_EQ(status->copy().pct, static_cast<float>(100.0 / 3.0));
  EXPECT_EQ(status->copy().message, "taranıyor");
  ctx.expected_total.reset();
  report_scan_progress(ctx, p);
  EXPECT_EQ(status->copy().pct, std::nullopt);  // none replaces an earlier value

  // Both estimate reports are sent: the first always is, and the second adds 611392 bytes, well
  // over a hundredth of 8388608 (83886).
  EstimateEventPace estimate_pace;
  report_estimate_progress(JobProgressContext{"scan-4", status, app, std::nullopt}, estimate_pace, 8388608);
  status->value.pct = 7.0f;
  report_estimate_progress(JobProgressContext{"scan-4", status, app, std::nullopt}, estimate_pace, 9000000);
  EXPECT_EQ(status->copy().pct, 7.0f);  // the estimate leaves pct alone
  EXPECT_EQ(status->copy().message, kEstimatingMessage);

  // The two pairs of counts differ on purpose: the event must carry the bytes, 10 of 20, and not
  // the files, 1 of 2.
  core::hash::HashProgress h{"hashed /a", 50.0f, 1, 2, 10, 20};
  HashEventPace pace;
  report_hash_progress(JobProgressContext{"hash-5", status, app, std::nullopt}, pace, h);
  EXPECT_EQ(status->copy().pct, 50.0f);
  EXPECT_EQ(status->copy().message, "hashed /a");

  std::vector<std::string> payloads;
  for (const auto& e : log.all()) {
    EXPECT_EQ(e.name, "job_progress");
    payloads.push_back(e.payload.dump());
  }
  // One event per report, in the order made. The logged payloads dump their keys alphabetically,
  // unlike the fixed order that to_json writes.
  EXPECT_EQ(
      payloads,
      (std::vector<std::string>{
          R"({"bytes_done":1,"bytes_total":3,"job_id":"scan-4","message":"taranıyor","pct":33.333332})",
          R"({"bytes_done":1,"bytes_total":null,"job_id":"scan-4","message":"taranıyor","pct":null})",
          R"({"bytes_done":8388608,"bytes_total":null,"job_id":"scan-4","message":"klasör boyutu hesaplanıyor…","pct":null})",
          R"({"bytes_done":9000000,"bytes_total":null,"job_id":"scan-4","message":"klasör boyutu hesaplanıyor…","pct":null})",
          R"({"bytes_done":10,"bytes_total":20,"job_id":"hash-5","message":"hashed /a","pct":50.0})",
      }));
}

// A run reports once per file; the window gets an event only when the whole percentage moves, and
// always the first report and those that advance no file. The status follows every report.
TEST(JobCallbacks, HashEventsFollowTheWholePercentageWhileTheStatusFollowsEveryFile) {
  struct Case {
    const char* name;
    std::uint64_t files;
    std::uint64_t cancel_after;         // 0: the run ends "done"
    std::vector<std::string> expected;  // the messages of the events, in order
  };
  // "f{k}" for every k in [from, to] stepping by `step`, between the run's first and last report.
  const auto events = [](std::uint64_t from, std::uint64_t to, std::uint64_t step, const char* last) {
    // The run's opening report at 0 files is always sent, so each list built here starts with it.
    std::vector<std::string> out{"hashing"};
    for (std::uint64_t k = from; k <= to; k += step) out.push_back(fmt::format("f{}", k));
    out.push_back(last);
    return out;
  };
  // With 1000 files, file k stands at k/10 percent, so only each tenth file reaches a new whole
  // number. The closing report repeats the last file count and is sent although the percentage
  // hasn't moved: "done" follows "f1000", both at 100.
  const std::vector<Case> cases = {
      {"a thousand files: one event per whole percent", 1000, 0, events(10, 1000, 10, "done")},
      // Files 151 to 155 stay below 16 %: not sent; the cancel is.
      {"a run cancelled after 155 of 1000 files", 1000, 155, events(10, 150, 10, "cancelled")},
      {"three files: every file moves the percentage", 3, 0, events(1, 3, 1, "done")},
      {"no candidates", 0, 0, {"hashing", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktest::EventLog log;
    App app;
    app.set_emitter(log.emitter());
    auto status = std::make_shared<SharedStatus>(new_job_status("hash-1", 1));
    JobProgressContext ctx{"hash-1", status, app, std::nullopt};
    HashEventPace pace;
    const auto report = [&](std::string message, std::uint64_t done) {
      // An empty run counts as complete, which also avoids 0/0.
      const float pct = c.files == 0 ? 100.0f : static_cast<float>(done) / static_cast<float>(c.files) * 100.0f;
      // The file counts double as byte counts, since only the percentage and the messages matter
      // here.
      report_hash_progress(ctx, pace, {std::move(message), pct, done, c.files, done, c.files});
    };
    report("hashing", 0);
    const std::uint64_t last = c.cancel_after ? c.cancel_after : c.files;
    for (std::uint64_t k = 1; k <= last; ++k) {
      report(fmt::format("f{}", k), k);
      // Checked after every file, including those whose event is held back.
      EXPECT_EQ(status->copy().message, fmt::format("f{}", k));
    }
    report(c.cancel_after ? "cancelled" : "done", last);

    std::vector<std::string> sent;
    for (const auto& e : log.all()) sent.push_back(e.payload["message"].get<std::string>());
    EXPECT_EQ(sent, c.expected);
  }
}

// The estimate reports once per large file; over a real folder of many large sparse files the window
// gets an event only when the count has grown by a hundredth, always the first, and the status
// follows every report.
TEST(JobCallbacks, EstimateEventsOverManyLargeSparseFilesGrowByAHundredthEach) {
  testutil::TempDir tmp;
  const std::filesystem::path root = std::filesystem::path(tmp.path()) / "tree";
  constexpr int kFiles = 2000;
  // 2000 files of 16 MiB come to 31.25 GiB of apparent size, but no data is written to them.
  constexpr std::uint64_t kSize = 16ull << 20;  // above the estimate's 8 MiB step: one report per file
  for (int d = 0; d < 20; ++d) {
    const auto dir = root / fmt::format("d{}", d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFiles / 20; ++f) {
      const auto file = dir / fmt::format("f{}", f);
      { std::ofstream(file.c_str()).flush(); }
      // Needs a file that exists, hence the empty one created and closed just before; growing it
      // leaves a hole instead of written blocks.
      std::filesystem::resize_file(file, kSize);
    }
  }
  desktest::EventLog log;
  App app;
  app.set_emitter(log.emitter());
  auto status = std::make_shared<SharedStatus>(new_job_status("scan-1", 1));
  JobProgressContext ctx{"scan-1", status, app, std::nullopt};
  EstimateEventPace pace;
  std::uint64_t reports = 0;
  const auto total = core::scan::estimate_tree_bytes(core::scan::ScanOptions::make(root), core::CancelFlag(),
                                                     std::nullopt, [&](std::uint64_t bytes) {
                                                       ++reports;
                                                       // Puts a stale message back before each report, so
                                                       // the check after it proves that this very report
                                                       // wrote the status and not an earlier one.
                                                       status->value.message = "older";
                                                       report_estimate_progress(ctx, pace, bytes);
                                                       EXPECT_EQ(status->copy().message, kEstimatingMessage);
                                                     });
  ASSERT_EQ(total, kFiles * kSize);
  EXPECT_EQ(reports, kFiles + 1);  // every file, then the end

  std::vector<std::uint64_t> sent;
  for (const auto& e : log.all()) sent.push_back(e.payload["bytes_done"].get<std::uint64_t>());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), kSize);
  // The growth must be strictly more than a hundredth. After 100 files a hundredth is exactly one
  // file, so file 101 isn't enough and the next event comes at 102.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i] - sent[i - 1], sent[i - 1] / 100) << i;
  // Every file while one file is more than a hundredth, then ever fewer: about 100 + 100 ln 20.
  EXPECT_GE(sent.size(), 100u);
  // The estimate above comes to about 400 (ln 20 is close to 3.0); the bound leaves a little room
  // over it.
  EXPECT_LE(sent.size(), 420u);
  EXPECT_GE(sent.back(), *total - *total / 100);  // the figure shown ends within a hundredth of the total
}

TEST(JobCallbacks, FinalStateReplacesStateAndErrorOnly) {
  auto status = std::make_shared<SharedStatus>(new_job_status("hash-1", 1));
  // Seeds all three fields, so the test can tell what is kept (pct and message) from what is
  // replaced (error, here cleared by passing none).
  status->value.pct = 40.0f;
  status->value.message = "son satır";
  status->value.error = "old";
  set_final_job_state(status, JobState::Done, std::nullopt);
  JobStatus s = status->copy();
  EXPECT_EQ(s.state, JobState::Done);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.pct, 40.0f);
  EXPECT_EQ(s.message, "son satır");
  set_final_job_state(status, JobState::Error, "disk gone");
  EXPECT_EQ(status->copy().error, "disk gone");
}

// A shared prefix isn't enough: "/VolumesX" and "/mntx/a" are internal. The mount folder itself
// counts as external, and under "/run" it takes "/run/media", so "/run/user/1000" stays internal.
TEST(VolumeKind, RemovableMountPointsByWholeComponents) {
  struct Case {
    const char* root;
    const char* kind;
  } cases[] = {
      {"/Volumes", "external"},       {"/Volumes/Backup", "external"},   {"/VolumesX", "internal"},
      {"/media/u/USB", "external"},   {"/run/media/u/disk", "external"}, {"/mnt", "external"},
      {"/mntx/a", "internal"},        {"/home/u/Belgeler", "internal"},  {"/", "internal"},
      {"/run/user/1000", "internal"},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_kind(c.root), c.kind) << c.root;
}
