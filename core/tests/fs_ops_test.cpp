/*
 * Runs the file actions and whole drafts against real folders, then checks the reported outcome,
 * the disk and the database together. FsOps builds a tree with links that lead outside the volume,
 * within it and nowhere, and calls the mkdir and move functions directly. ApplyDraft reuses that
 * tree but goes through apply_draft, where the draft's status and its apply_log rows decide what
 * runs. Cases in a table share one disk, so later ones can depend on what earlier ones left.
 * Temporary SQLite triggers make log writes fail or change a status at a chosen moment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/apply/apply.hpp"
#include "core/apply/fs_ops.hpp"
#include "core/tests/apply_fixture.hpp"
#include "core/tests/throwaway_home.hpp"

namespace dr = core::draft;
namespace fs = std::filesystem;
using testutil::entry_exists;
using testutil::outcome;
using testutil::read_file;
using testutil::write_file;

namespace {

// Replaces every {V1} and {V2}, so the tables can be written before the volume paths are known.
// Each search starts again from the beginning of the string, so the loop ends only if the inserted
// path does not itself contain the key.
std::string fill(std::string s, const std::string& v1, const std::string& v2) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{V1}", v1}, {"{V2}", v2}})
    for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  return s;
}

// The second file system: a folder on /dev/shm when that is another device than the test folder.
std::optional<std::string> other_device_dir(const std::string& near) {
  struct stat a {
  }, b{};
  // Differing st_dev values are what make a rename between the two folders fail with EXDEV. A
  // failed stat on either path also gives nullopt, which the caller turns into a skipped test.
  if (::stat("/dev/shm", &b) != 0 || !S_ISDIR(b.st_mode) || ::stat(near.c_str(), &a) != 0) return std::nullopt;
  if (a.st_dev == b.st_dev) return std::nullopt;
  return "/dev/shm";
}

class FsOps : public testutil::ApplyFixture {
 protected:
  // The base fixture must run first, because it provides the base, v1 and v2 paths used here. The
  // three links differ in where they lead: out leaves the volume, dirlink stays inside it, and
  // dangling has no target. Tests rely on these differences to tell a refused escape from an
  // accepted link and from an occupied name.
  void SetUp() override {
    ApplyFixture::SetUp();
    write_file(v1 + "/file.txt", "one");
    write_file(v1 + "/dir/inner.txt", "inner");
    write_file(v2 + "/other.txt", "two");
    write_file(base + "/outside/secret", "secret");
    fs::create_symlink(base + "/outside", v1 + "/out");
    fs::create_symlink(v1 + "/dir", v1 + "/dirlink");
    fs::create_symlink(base + "/nowhere", v1 + "/dangling");
  }
};

TEST_F(FsOps, Mkdir) {
  const std::string escapes = "path escapes volume root: ";
  // An existing folder, or a link to one inside the volume, counts as success, so repeating a
  // mkdir is harmless. A file or a dangling link occupies the name and is refused. The volume root
  // itself is refused with the same message as a path that leaves it.
  struct Case {
    const char* path;
    std::string outcome;
    const char* then_dir;  // a folder that must exist afterwards, or ""
  } cases[] = {
      {"{V1}/new/a/b", "ok", "{V1}/new/a/b"},
      {"{V1}/dir", "ok", "{V1}/dir"},
      {"{V1}/dirlink", "ok", ""},
      {"{V1}/file.txt", "destination exists and overwrite is false: {V1}/file.txt", ""},
      {"{V1}/dangling", "destination exists and overwrite is false: {V1}/dangling", ""},
      {"{V1}/file.txt/sub", "mkdir {V1}/file.txt/sub: Not a directory (os error 20)", ""},
      {"{V1}/out/x", escapes + "{V1}/out/x", ""},
      {"{V1}", escapes + "{V1}", ""},
      {"{V1}/../vol2/x", escapes + "{V1}/../vol2/x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(core::apply::apply_mkdir(db, fill(c.path, v1, v2))), fill(c.outcome, v1, v2)) << c.path;
    // An empty then_dir skips the disk check for that row.
    if (*c.then_dir) {
      EXPECT_TRUE(fs::is_directory(fill(c.then_dir, v1, v2))) << c.path;
    }
  }
  // The refusals must also leave no trace: nothing was made through the out link, and the dangling
  // link was neither replaced nor given a target.
  EXPECT_FALSE(entry_exists(base + "/outside/x"));
  EXPECT_TRUE(testutil::is_symlink(v1 + "/dangling"));
  EXPECT_FALSE(entry_exists(base + "/nowhere"));
}

TEST_F(FsOps, MoveAndRename) {
  // The rows run in order on one disk. file.txt becomes renamed.txt, then {V2}/deep/er/moved.txt,
  // and that moved file is the occupied destination in a later row. Likewise {V1}/dir moves to
  // {V2}/dir, which later rows use as a destination and a source. Reordering or removing a row can
  // therefore break the ones after it.
  struct Case {
    const char* from;
    const char* to;
    std::string outcome;
    std::vector<std::pair<const char*, const char*>> after;  // path → content ("<link>", "<dir>", "<none>")
  } cases[] = {
      {"{V1}/file.txt", "{V1}/renamed.txt", "ok", {{"{V1}/file.txt", "<none>"}, {"{V1}/renamed.txt", "one"}}},
      {"{V1}/renamed.txt", "{V2}/deep/er/moved.txt", "ok", {{"{V2}/deep/er/moved.txt", "one"}}},
      {"{V1}/dir", "{V2}/dir", "ok", {{"{V2}/dir/inner.txt", "inner"}, {"{V1}/dir", "<none>"}}},
      // nothing is ever overwritten
      {"{V2}/other.txt",
       "{V2}/deep/er/moved.txt",
       "destination exists and overwrite is false: {V2}/deep/er/moved.txt",
       {{"{V2}/other.txt", "two"}, {"{V2}/deep/er/moved.txt", "one"}}},
      {"{V2}/other.txt",
       "{V2}/dir",
       "destination exists and overwrite is false: {V2}/dir",
       {{"{V2}/other.txt", "two"}, {"{V2}/dir/inner.txt", "inner"}}},
      {"{V2}/other.txt",
       "{V1}/dangling",
       "destination exists and overwrite is false: {V1}/dangling",
       {{"{V2}/other.txt", "two"}, {"{V1}/dangling", "<link>"}}},
      {"{V1}/missing", "{V1}/x", "not found: path missing: {V1}/missing", {{"{V1}/x", "<none>"}}},
      // a link is moved as a link; its target stays where it is
      {"{V1}/out",
       "{V2}/out-link",
       "ok",
       {{"{V2}/out-link", "<link>"}, {"{V1}/out", "<none>"}, {"{V2}/out-link/secret", "secret"}}},
      {"{V2}/out-link/secret",
       "{V2}/stolen",
       "path escapes volume root: {V2}/out-link/secret",
       {{"{V2}/stolen", "<none>"}}},
      {"{V2}/other.txt",
       "{V2}/other.txt/sub/x",
       "create parent {V2}/other.txt/sub: Not a directory (os error 20)",
       {{"{V2}/other.txt", "two"}}},
      {"{V2}/dir",
       "{V2}/dir/inside",
       "rename {V2}/dir → {V2}/dir/inside: Invalid argument (os error 22)",
       {{"{V2}/dir/inner.txt", "inner"}}},
      {"{V2}/dir", "{V2}", "path escapes volume root: {V2}", {{"{V2}/dir/inner.txt", "inner"}}},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.from) + " -> " + c.to;
    EXPECT_EQ(outcome(core::apply::apply_rename_or_move(db, fill(c.from, v1, v2), fill(c.to, v1, v2))),
              fill(c.outcome, v1, v2))
        << label;
    for (const auto& [path, content] : c.after) {
      const std::string p = fill(path, v1, v2), want = content;
      if (want == "<none>") {
        EXPECT_FALSE(entry_exists(p)) << label << ": " << p;
      } else if (want == "<link>") {
        EXPECT_TRUE(testutil::is_symlink(p)) << label << ": " << p;
      } else {
        EXPECT_EQ(read_file(p), want) << label << ": " << p;
      }
    }
  }
  // Moving the out link must not have moved or altered the folder it points to.
  EXPECT_EQ(read_file(base + "/outside/secret"), "secret");
}

// The error's path names the entry that caused the refusal, which is not necessarily the path
// requested. For the mkdir of file.txt/sub it is file.txt, for the move below other.txt it is the
// parent that could not be created, and for a folder moved into itself it is the source.
TEST_F(FsOps, RefusalsKeepErrnoAndTheRefusedPath) {
  struct Case {
    std::function<core::Status()> run;
    int os_error;
    std::string path;
  } cases[] = {
      {[&] { return core::apply::apply_mkdir(db, v1 + "/file.txt/sub"); }, ENOTDIR, v1 + "/file.txt"},
      {[&] { return core::apply::apply_rename_or_move(db, v2 + "/other.txt", v2 + "/other.txt/sub/x"); }, ENOTDIR,
       v2 + "/other.txt/sub"},
      {[&] { return core::apply::apply_rename_or_move(db, v1 + "/dir", v1 + "/dir/inside"); }, EINVAL, v1 + "/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = c.run();
    // The error is read only after the status is known to be a failure.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().os_error, c.os_error) << s.error().text();
    EXPECT_EQ(s.error().path, c.path);
  }
}

TEST_F(FsOps, MoveAcrossFileSystemsIsRefusedAndChangesNothing) {
  auto shm = other_device_dir(base);
  if (!shm) GTEST_SKIP() << "no second file system at /dev/shm on this machine";
  // This temporary folder lives on the other device and is registered as a volume below, so the
  // allowlist accepts it and the device boundary is what causes the refusal.
  testutil::TempDir far(*shm);
  const std::string v3 = testutil::real(far.path());
  add_volume(v3);
  write_file(v3 + "/f.txt", "far");
  auto s = core::apply::apply_rename_or_move(db, v1 + "/file.txt", v3 + "/sub/g.txt");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, core::ErrorKind::CrossDeviceMove);
  EXPECT_EQ(s.error().text(), "cross-device move not implemented (EXDEV): " + v1 + "/file.txt → " + v3 +
                                  "/sub/g.txt — copy+delete not supported; keep move on same volume");
  EXPECT_EQ(read_file(v1 + "/file.txt"), "one");
  EXPECT_FALSE(entry_exists(v3 + "/sub/g.txt"));
  // The opposite direction is tried as well, with the source on the other device, and the source
  // must survive here too.
  EXPECT_EQ(outcome(core::apply::apply_rename_or_move(db, v3 + "/f.txt", v2 + "/f.txt")),
            "cross-device move not implemented (EXDEV): " + v3 + "/f.txt → " + v2 +
                "/f.txt — copy+delete not supported; keep move on same volume");
  EXPECT_EQ(read_file(v3 + "/f.txt"), "far");
}

TEST_F(FsOps, RescanMarksFollowTheTouchedVolumes) {
  // A cleared last_scan_at marks a volume whose index no longer matches its disk. A move within v1
  // clears v1 alone, and a move from v1 to v2 clears both. The repeated mkdir still clears v2
  // although the folder already exists, while the failed move clears neither.
  struct Case {
    std::function<core::Status()> step;
    bool v1_cleared, v2_cleared;
  } cases[] = {
      {[&] { return core::apply::apply_rename_or_move(db, v1 + "/file.txt", v1 + "/f2.txt"); }, true, false},
      {[&] { return core::apply::apply_mkdir(db, v2 + "/made"); }, false, true},
      {[&] { return core::apply::apply_mkdir(db, v2 + "/made"); }, false, true},
      {[&] { return core::apply::apply_rename_or_move(db, v1 + "/f2.txt", v2 + "/f2.txt"); }, true, true},
      {[&] { return core::apply::apply_rename_or_move(db, v1 + "/missing", v1 + "/x"); }, false, false},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    // Both dates are set again before each step, otherwise a mark cleared by an earlier case would
    // look like the work of this one. The files themselves are not reset: f2.txt from the first
    // case is the source in the fourth.
    ASSERT_TRUE(db.exec("UPDATE volumes SET last_scan_at = '2026-01-01 00:00:00'"));
    (void)cases[k].step();
    EXPECT_EQ(!last_scan(id1).has_value(), cases[k].v1_cleared) << k;
    EXPECT_EQ(!last_scan(id2).has_value(), cases[k].v2_cleared) << k;
  }
}

TEST_F(FsOps, MissingRootRefusesItsActionsAtApplyTime) {
  const std::string gone = base + "/unplugged";
  add_volume(gone);
  // A draft may still name it (the disk may be plugged in before applying)...
  const std::string id = approved({dr::Mkdir{gone + "/x"}, dr::Move{v1 + "/file.txt", gone + "/f"}});
  // ...but nothing is created where its folder should be.
  auto report = core::apply::apply_draft(db, id);
  // Failed actions do not make the call itself fail. It still returns a report, with ok false and
  // one error per action.
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->results[0].error, "not found: volume root missing: " + gone);
  // The move has a valid source on v1, but its destination root is missing, so the file must stay
  // where it is.
  EXPECT_EQ(report->results[1].error, "not found: volume root missing: " + gone);
  // Creating missing parents must stop at the volume root. Otherwise files would land in an
  // ordinary folder at the place where the disk belongs.
  EXPECT_FALSE(entry_exists(gone));
  EXPECT_EQ(read_file(v1 + "/file.txt"), "one");

  // Once the folder is back, the same draft goes through.
  fs::create_directories(gone);
  // The failed run left the draft approved, which is why the same id can be applied again.
  report = core::apply::apply_draft(db, id);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->ok);
  EXPECT_TRUE(fs::is_directory(gone + "/x"));
  EXPECT_EQ(read_file(gone + "/f"), "one");
}

TEST_F(FsOps, RootListComesFromEveryVolumeRow) {
  auto roots = core::apply::canonical_volume_roots(db);
  ASSERT_TRUE(roots) << roots.error().text();
  EXPECT_EQ(*roots, (std::vector<std::string>{v1, v2}));
  // Without volume rows the allowlist is empty, and an empty allowlist refuses everything instead
  // of permitting everything.
  ASSERT_TRUE(db.exec("DELETE FROM volumes"));
  EXPECT_EQ(outcome(core::apply::apply_mkdir(db, v1 + "/x")),
            "invalid argument: no volume roots registered for allowlist");
  EXPECT_FALSE(entry_exists(v1 + "/x"));
}

class ApplyDraft : public FsOps {};

// Each status gets a fresh draft, whose status is then set directly in the database. The refusal
// must come before any work: no log row is written and no folder appears.
TEST_F(ApplyDraft, OnlyAnApprovedDraftIsApplied) {
  for (const char* st : {"proposed", "rejected", "applied"}) {
    auto d = dr::draft_create(db, {dr::Mkdir{v1 + "/x"}}, roots());
    ASSERT_TRUE(d);
    auto set = db.prepare("UPDATE drafts SET status = ?1 WHERE id = ?2");
    // The status is written by SQL, so the loop can reach applied without applying anything.
    set->bind(1, st).bind(2, d->id);
    ASSERT_TRUE(set->run());
    auto r = core::apply::apply_draft(db, d->id);
    ASSERT_FALSE(r) << st;
    EXPECT_EQ(r.error().text(), "draft not approved");
    EXPECT_TRUE(log_rows(d->id).empty());
    EXPECT_FALSE(entry_exists(v1 + "/x"));
  }
  auto r = core::apply::apply_draft(db, "no-such-draft");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not found: draft no-such-draft");
}

// The second action's source is missing on the first run, while its neighbours can succeed. The
// draft then has to stay approved so that a second run can finish it.
TEST_F(ApplyDraft, FailingMiddleActionDoesNotStopTheRestAndReapplySkipsWhatIsDone) {
  const std::string id = approved({
      dr::Move{v1 + "/file.txt", v1 + "/moved.txt"},
      dr::Rename{v1 + "/later.txt", v1 + "/later-renamed.txt"},
      dr::Mkdir{v2 + "/made"},
  });
  auto first = core::apply::apply_draft(db, id);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->ok);
  ASSERT_EQ(first->results.size(), 3u);
  const std::string missing = "not found: path missing: " + v1 + "/later.txt";
  EXPECT_TRUE(first->results[0].ok);
  // A successful action carries no error value at all, not an empty string.
  EXPECT_FALSE(first->results[0].error);
  EXPECT_FALSE(first->results[1].ok);
  EXPECT_EQ(first->results[1].error, missing);
  EXPECT_TRUE(first->results[2].ok);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(first->results[k].action_index, k);
  // Each row reads as action index, result and error. The failure at index 1 did not keep index 2
  // from running and being logged.
  EXPECT_EQ(log_rows(id), (std::vector<std::string>{"0|ok|NULL", "1|error|" + missing, "2|ok|NULL"}));
  EXPECT_EQ(status(id), "approved");
  EXPECT_EQ(read_file(v1 + "/moved.txt"), "one");
  EXPECT_TRUE(fs::is_directory(v2 + "/made"));

  // The missing file turns up; applying again carries out only the action that failed.
  write_file(v1 + "/later.txt", "later");
  auto second = core::apply::apply_draft(db, id);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->ok);
  // Skipped actions still appear in the report as ok, so its size matches the draft on each run.
  ASSERT_EQ(second->results.size(), 3u);
  for (const auto& r : second->results) EXPECT_TRUE(r.ok) << r.action_index << ": " << r.error.value_or("");
  // The log keeps its history: the old error row stays and one new success is added for index 1.
  // Running index 0 again would have failed, because its source had already moved.
  EXPECT_EQ(log_rows(id), (std::vector<std::string>{"0|ok|NULL", "1|error|" + missing, "2|ok|NULL", "1|ok|NULL"}));
  EXPECT_EQ(status(id), "applied");
  EXPECT_EQ(read_file(v1 + "/moved.txt"), "one");
  EXPECT_EQ(read_file(v1 + "/later-renamed.txt"), "later");
}

TEST_F(ApplyDraft, MoveOntoAnExistingEntryLeavesTheDiskUnchanged) {
  write_file(v1 + "/target.txt", "target");
  const std::string id = approved({dr::Move{v1 + "/file.txt", v1 + "/target.txt"}});
  auto report = core::apply::apply_draft(db, id);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->results[0].error, "destination exists and overwrite is false: " + v1 + "/target.txt");
  EXPECT_EQ(read_file(v1 + "/file.txt"), "one");
  EXPECT_EQ(read_file(v1 + "/target.txt"), "target");
  EXPECT_EQ(status(id), "approved");
  // A refused move touches nothing, so the volume keeps its scan date and needs no rescan.
  EXPECT_EQ(last_scan(id1), "2026-01-01 00:00:00");
}

TEST_F(ApplyDraft, EmptyApprovedDraftBecomesApplied) {
  // With no actions there is nothing that can fail, so the report is ok with no results and the
  // draft still changes status.
  ASSERT_TRUE(db.exec("INSERT INTO drafts (id, status, summary_json) VALUES ('empty', 'approved', '[]')"));
  auto report = core::apply::apply_draft(db, "empty");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->ok);
  EXPECT_TRUE(report->results.empty());
  EXPECT_EQ(status("empty"), "applied");
}

TEST_F(ApplyDraft, FailingLogInsertEndsTheCallAndKeepsTheStatus) {
  const std::string id = approved({dr::Mkdir{v1 + "/a"}, dr::Mkdir{v1 + "/b"}});
  // The WHEN clause lets the row for action 0 through and aborts the insert for action 1. This
  // shows that the first action's record survives the failure of the second.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER no_log BEFORE INSERT ON apply_log WHEN NEW.action_id = 1 "
              "BEGIN SELECT RAISE(ABORT, 'log refused'); END;"));
  auto report = core::apply::apply_draft(db, id);
  // A log that cannot be written ends the call with an error instead of a report, unlike an action
  // that fails on the disk.
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "sqlite: log refused");
  EXPECT_EQ(log_rows(id), (std::vector<std::string>{"0|ok|NULL"}));
  EXPECT_EQ(status(id), "approved");
  // Its intent could not be recorded, so the action never ran: nothing is done without a record.
  EXPECT_FALSE(entry_exists(v1 + "/b"));
}

// The disk fills (or the process dies) after an action and before its outcome is written: the log
// holds only its intent. Applying again finds the effect on the disk and counts the action as done
// instead of failing on the missing source for ever.
TEST_F(ApplyDraft, AnActionDoneButNeverRecordedCountsAsDoneOnReapply) {
  write_file(v1 + "/to-trash.txt", "bye");
  struct Case {
    dr::Action action;
    std::function<void()> check;
  } cases[] = {
      {dr::Move{v1 + "/file.txt", v2 + "/moved.txt"}, [&] { EXPECT_EQ(read_file(v2 + "/moved.txt"), "one"); }},
      {dr::Rename{v1 + "/dir", v1 + "/dir2"}, [&] { EXPECT_EQ(read_file(v1 + "/dir2/inner.txt"), "inner"); }},
      {dr::Trash{v1 + "/to-trash.txt", 3},
       [&] {
         // The file must be in the trash once. A second entry with the suffix .2 would mean that
         // applying again had trashed something twice.
         EXPECT_EQ(read_file(testutil::home_trash() + "/files/to-trash.txt"), "bye");
         EXPECT_FALSE(entry_exists(testutil::home_trash() + "/files/to-trash.txt.2"));
       }},
      {dr::Mkdir{v2 + "/made"}, [&] { EXPECT_TRUE(fs::is_directory(v2 + "/made")); }},
  };
  // Every case makes its own draft on the same disk. The after folder exists from the first case
  // on, which is harmless because mkdir accepts an existing folder.
  for (auto& c : cases) {
    const std::string id = approved({c.action, dr::Mkdir{v1 + "/after"}});
    // The begun row is inserted before the action and the outcome is written by an update.
    // Blocking only updates therefore lets the action happen but loses its result.
    ASSERT_TRUE(
        db.exec("CREATE TEMP TRIGGER full_disk BEFORE UPDATE ON apply_log "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
    auto first = core::apply::apply_draft(db, id);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "sqlite: database or disk is full");
    // The row for index 1 is absent, so the call stopped before the after folder's action was
    // begun.
    EXPECT_EQ(log_rows(id), std::vector<std::string>{"0|begun|NULL"});
    // The trigger must go before the second run can record outcomes, and before the next case
    // creates one with the same name.
    ASSERT_TRUE(db.exec("DROP TRIGGER full_disk"));

    auto second = core::apply::apply_draft(db, id);
    ASSERT_TRUE(second) << second.error().text();
    for (const auto& r : second->results) EXPECT_TRUE(r.ok) << r.action_index << ": " << r.error.value_or("");
    EXPECT_EQ(status(id), "applied");
    // The begun row of the interrupted run stays as it was, and the success found on the second
    // run gets a row of its own.
    EXPECT_EQ(log_rows(id), (std::vector<std::string>{"0|begun|NULL", "0|ok|NULL", "1|ok|NULL"}));
    if (std::holds_alternative<dr::Trash>(c.action)) {
      // An action recognised as already done must still report the original path of what was
      // trashed, as the report's reader would expect from a normal run.
      EXPECT_EQ(second->results[0].trashed_path, v1 + "/to-trash.txt");
    }
    c.check();
  }
}

// An intent whose action never reached the disk (the process ended first) runs the action again.
TEST_F(ApplyDraft, AnIntentWithoutItsEffectIsCarriedOut) {
  const std::string id = approved({dr::Move{v1 + "/file.txt", v1 + "/moved.txt"}});
  // Writing the begun row by hand imitates a run that ended before its action, since file.txt is
  // still at its source.
  auto begun = db.prepare("INSERT INTO apply_log (draft_id, action_id, result) VALUES (?1, 0, 'begun')");
  begun->bind(1, id);
  ASSERT_TRUE(begun->run());
  auto report = core::apply::apply_draft(db, id);
  ASSERT_TRUE(report && report->ok);
  EXPECT_EQ(read_file(v1 + "/moved.txt"), "one");
  EXPECT_FALSE(entry_exists(v1 + "/file.txt"));
  // The move really ran on this call, so the volume's scan date is cleared as for any other move.
  EXPECT_EQ(last_scan(id1), std::nullopt);
}

TEST_F(ApplyDraft, DraftRejectedMeanwhileIsNotMarkedApplied) {
  const std::string id = approved({dr::Mkdir{v1 + "/a"}});
  // Another connection rejects the draft while this one is applying it: the last status change must
  // not overwrite that.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER reject_meanwhile AFTER INSERT ON apply_log "
              "BEGIN UPDATE drafts SET status = 'rejected' WHERE id = NEW.draft_id; END;"));
  // The trigger changes the status as soon as the first log row is inserted, after the draft was
  // accepted as approved. The final change to applied must depend on the status still being
  // approved, and the call reports the conflict as an error.
  auto report = core::apply::apply_draft(db, id);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "invalid draft state: cannot apply from rejected");
  EXPECT_EQ(status(id), "rejected");
}

}  // namespace

// The trash case moves a real file to the home trash, so the tests run through this wrapper
// instead of the standard gtest main.
int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
