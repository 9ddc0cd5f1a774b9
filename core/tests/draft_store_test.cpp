/*
 * Exercises the draft store against a real registry file: creating drafts, reading them back,
 * moving them between statuses and listing them. Creation checks the actions against the volume
 * roots, then writes one drafts row, with the action list as JSON, and one draft_actions row per
 * action. Many tests alter those rows with plain SQL to reach states the store's own calls would
 * not produce, then check what the store makes of them. Refused or failed calls are also checked
 * for what they leave behind, since a draft must be stored whole or not at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "core/draft/store.hpp"
#include "core/tests/db_test_support.hpp"
#include "core/tests/temp_dir.hpp"

namespace dr = core::draft;
namespace fs = std::filesystem;
using testutil::TempDir;

namespace {

// Turns a result into one string, so a table can hold success and exact error texts in the same
// column.
std::string outcome(const core::Status& s) { return s ? "ok" : s.error().text(); }

// Reads the column directly instead of through draft_get, so the check does not depend on the code
// under test.
std::string status_of(core::Db& db, const std::string& id) {
  auto stmt = db.prepare("SELECT status FROM drafts WHERE id = ?1");
  stmt->bind(1, id);
  return *stmt->step() ? stmt->col_text(0) : "(none)";
}

// One registry file and one volume root with a few entries.
class DraftStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "vol";
    fs::create_directories(root + "/sub");
    testutil::write_file(root + "/a.txt", "aaaa");
    auto id = db.insert_volume(root);
    ASSERT_TRUE(id) << id.error().text();
  }
  // Allows only this fixture's root and names no app folders. It throws on failure because a
  // function returning a value cannot use ASSERT.
  dr::Draft create(std::vector<dr::Action> actions) {
    auto d = dr::draft_create(db, std::move(actions), {root});
    if (!d) throw std::runtime_error(d.error().text());
    return *d;
  }
  std::int64_t count(const char* sql) { return dbtest::count(db, sql); }

  // Must stay ahead of db, whose file lies in this folder: it is built before the connection opens
  // and removed after it closes.
  TempDir tmp;
  std::string root;
  core::Db db = dbtest::fresh_db(tmp / "registry.db");
};

TEST_F(DraftStore, CreateWritesOneDraftAndItsRowsAndReadsBack) {
  // A quote, a backslash and a newline all need escaping in JSON, so this name shows whether the
  // stored list survives the round trip.
  const std::string odd = root + "/q\"uo\\te\nline";
  // Several of these sources were never made on disk, so creating a draft must not require them to
  // exist. The last size is the largest unsigned 64-bit value.
  std::vector<dr::Action> actions = {
      dr::Trash{root + "/a.txt", 4},
      dr::Move{root + "/sub", root + "/moved/sub"},
      dr::Rename{odd, root + "/plain"},
      dr::Mkdir{root + "/new/deeper"},
      dr::Trash{root + "/big", 18446744073709551615ull},
  };
  dr::Draft d = create(actions);

  // The id has the form of a version 4 UUID in lower case: the version digit 4 at index 14, and a
  // variant digit of 8, 9, a or b at index 19.
  ASSERT_EQ(d.id.size(), 36u);
  EXPECT_EQ(d.id[14], '4');
  EXPECT_NE(std::string("89ab").find(d.id[19]), std::string::npos) << d.id;
  for (std::size_t k : {8, 13, 18, 23}) EXPECT_EQ(d.id[k], '-');
  EXPECT_EQ(d.id.find_first_not_of("0123456789abcdef-"), std::string::npos) << d.id;
  EXPECT_EQ(d.status, dr::DraftStatus::Proposed);
  // Moves and renames share one count. The byte total stops at the maximum: 4 +
  // 18446744073709551615 would wrap around to 3 in 64 bits.
  EXPECT_EQ(d.summary, "2 trash, 2 move/rename, 1 mkdir; 18446744073709551615 bytes");
  EXPECT_EQ(d.actions, actions);

  auto stmt = db.prepare("SELECT status, summary_json FROM drafts WHERE id = ?1");
  stmt->bind(1, d.id);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->col_text(0), "proposed");
  EXPECT_EQ(stmt->col_text(1), dr::to_json_text(actions));

  // SQLite integers are signed, so the largest unsigned size is stored with the same bits and
  // reads as -1. Actions without a size or a destination keep NULL there, which differs from 0 or
  // an empty text.
  auto rows = db.prepare("SELECT kind, src, dst, bytes, state FROM draft_actions WHERE draft_id = ?1 ORDER BY id");
  rows->bind(1, d.id);
  std::vector<std::string> got;
  while (*rows->step())
    got.push_back(rows->col_text(0) + "|" + rows->col_text(1) + "|" + (rows->col_null(2) ? "NULL" : rows->col_text(2)) +
                  "|" + (rows->col_null(3) ? "NULL" : std::to_string(rows->col_i64(3))) + "|" + rows->col_text(4));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "trash|" + root + "/a.txt|NULL|4|pending",
                     "move|" + root + "/sub|" + root + "/moved/sub|NULL|pending",
                     "rename|" + odd + "|" + root + "/plain|NULL|pending",
                     "mkdir|" + root + "/new/deeper|NULL|NULL|pending",
                     "trash|" + root + "/big|NULL|-1|pending",
                 }));

  auto back = dr::draft_get(db, d.id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->id, d.id);
  EXPECT_EQ(back->status, dr::DraftStatus::Proposed);
  EXPECT_EQ(back->summary, d.summary);
  EXPECT_EQ(back->actions, actions);
}

TEST_F(DraftStore, RefusedDraftsWriteNothing) {
  const std::string escapes = "path escapes volume root: ";
  // {R} stands for the fixture's root, whose path is known only at run time. The rows also fix the
  // order of checks: an empty action list is reported even when the roots are missing too. One bad
  // action or one bad root refuses the whole draft, however good the others are, and the root
  // itself is not a valid destination.
  struct Case {
    std::vector<dr::Action> actions;
    std::vector<std::string> roots;
    std::string error;
  } cases[] = {
      {{}, {}, "invalid argument: draft must have at least one action"},
      {{}, {"{R}"}, "invalid argument: draft must have at least one action"},
      {{dr::Mkdir{"{R}/x"}}, {}, "invalid argument: no volume roots registered for allowlist"},
      // from is checked first, then to
      {{dr::Move{"{R}/a.txt", "{R}"}}, {"{R}"}, escapes + "{R}"},
      {{dr::Move{"{R}/../elsewhere", "{R}"}}, {"{R}"}, escapes + "{R}/../elsewhere"},
      {{dr::Mkdir{"{R}/ok"}, dr::Trash{"/etc/passwd", 1}}, {"{R}"}, escapes + "/etc/passwd"},
      {{dr::Rename{"{R}/a.txt", "b.txt"}}, {"{R}"}, "invalid argument: path must be absolute: b.txt"},
      {{dr::Mkdir{"{R}/x"}},
       {"{R}", "relative/root"},
       "invalid argument: volume root relative/root: volume root missing: relative/root"},
      // The stored list is JSON text: a name that is not UTF-8 would come back as another name.
      {{dr::Trash{"{R}/bad\xffname", 1}}, {"{R}"}, "invalid argument: path is not valid UTF-8"},
      {{dr::Move{"{R}/a.txt", "{R}/\xc3("}}, {"{R}"}, "invalid argument: path is not valid UTF-8"},
  };
  // Replaces every {R}, one per pass, until none is left. It is applied to the expected error as
  // well, since that text quotes the path.
  auto fill = [&](std::string s) {
    for (std::size_t at; (at = s.find("{R}")) != std::string::npos;) s.replace(at, 3, root);
    return s;
  };
  for (auto& c : cases) {
    for (auto& a : c.actions) {
      // get_if gives null for the kinds an action does not hold, so just one of these four lines
      // changes it, in place.
      if (auto* m = std::get_if<dr::Move>(&a)) m->from = fill(m->from), m->to = fill(m->to);
      if (auto* r = std::get_if<dr::Rename>(&a)) r->from = fill(r->from), r->to = fill(r->to);
      if (auto* k = std::get_if<dr::Mkdir>(&a)) k->path = fill(k->path);
      if (auto* t = std::get_if<dr::Trash>(&a)) t->path = fill(t->path);
    }
    for (auto& r : c.roots) r = fill(r);
    auto d = dr::draft_create(db, c.actions, c.roots);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), fill(c.error));
  }
  // Checked after all the cases, so a single row left by any refusal would show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drafts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_actions"), 0);
}

// The app's data folder inside a registered folder: nothing may name it, anything in it, or (for what
// would carry it away) a folder holding it.
TEST_F(DraftStore, TheAppsOwnFoldersAreRefused) {
  const std::string own = root + "/sub/app-data";
  fs::create_directories(own + "/indexes");
  const std::string refused = "invalid argument: the app's own folders are not touched: ";
  // Trashing or moving root/sub would take the app's folder along, while mkdir on it or a move
  // into it leaves that folder in place. The path containing .. is refused as an escape, although
  // it would resolve to a place inside the root.
  struct Case {
    dr::Action action;
    std::string outcome;  // "ok" or the refused path
  } cases[] = {
      {dr::Trash{own, 0}, own},
      {dr::Trash{own + "/registry.db", 0}, own + "/registry.db"},
      {dr::Trash{root + "/sub", 0}, root + "/sub"},
      {dr::Move{root + "/sub", root + "/elsewhere"}, root + "/sub"},
      {dr::Move{root + "/a.txt", own + "/indexes/a.txt"}, own + "/indexes/a.txt"},
      {dr::Mkdir{own + "/new"}, own + "/new"},
      {dr::Rename{own + "/../app-data/indexes", root + "/i"}, "escapes"},
      // Beside it, or making a folder that already holds it, is fine.
      {dr::Trash{root + "/a.txt", 0}, "ok"},
      {dr::Mkdir{root + "/sub"}, "ok"},
      {dr::Move{root + "/a.txt", root + "/sub/a.txt"}, "ok"},
  };
  for (const auto& c : cases) {
    // The app's folder is passed with a ./ in the middle, so it matches only if paths are
    // normalised before they are compared.
    auto d = dr::draft_create(db, {c.action}, {root}, {"", root + "/sub/./app-data"});
    const std::string got = d ? "ok" : d.error().text();
    if (c.outcome == "ok" || c.outcome == "escapes")
      EXPECT_TRUE(c.outcome == "ok" ? got == "ok" : got.starts_with("path escapes")) << got;
    else
      EXPECT_EQ(got, refused + c.outcome);
  }
  // One draft for each of the three "ok" cases, and none from the refusals.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drafts"), 3);
}

TEST_F(DraftStore, FailedActionInsertRollsBackTheWholeDraft) {
  // The trigger lets the first action in and stops the second. RAISE(ABORT) undoes just the
  // failing statement, so the rows written before it disappear only if the store rolls back its
  // transaction. Being TEMP, the trigger exists on this connection alone.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER boom BEFORE INSERT ON draft_actions WHEN NEW.src LIKE '%boom%' "
              "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;"));
  auto d = dr::draft_create(db, {dr::Mkdir{root + "/fine"}, dr::Mkdir{root + "/boom"}}, {root});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "sqlite: boom refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM drafts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_actions"), 0);
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_NO_THROW(create({dr::Mkdir{root + "/fine"}}));
}

TEST_F(DraftStore, LoadFallsBackToActionRowsAndRefusesUnknownTexts) {
  // 9223372036854775808 is 2^63, one more than a signed column can hold as a positive number, so
  // loading from the rows must turn the negative stored value back into the unsigned size.
  dr::Draft d = create({dr::Trash{root + "/big", 9223372036854775808ull}, dr::Move{root + "/a.txt", root + "/b"}});
  auto set = [&](const std::string& sql) {
    auto s = db.prepare(sql);
    s->bind(1, d.id);
    ASSERT_TRUE(s->run());
  };
  // The updates build on each other. Text that is empty, not JSON or lacks an action's fields
  // falls back to the rows, but NULL is an error. The second empty text makes the store read the
  // rows again, so that it meets 'zap'. That bad kind is still there in the last case, yet the
  // status error is reported, so the status is checked first.
  struct Case {
    const char* sql;
    std::string outcome;
  } cases[] = {
      {"UPDATE drafts SET summary_json = '' WHERE id = ?1", "ok"},
      {"UPDATE drafts SET summary_json = '[{\"kind\":\"Trash\"}]' WHERE id = ?1", "ok"},
      {"UPDATE drafts SET summary_json = 'not json' WHERE id = ?1", "ok"},
      {"UPDATE drafts SET summary_json = NULL WHERE id = ?1",
       "sqlite: invalid column type Null at index 0, name summary_json (expected Text)"},
      {"UPDATE drafts SET summary_json = '' WHERE id = ?1", "ok"},
      {"UPDATE draft_actions SET kind = 'zap' WHERE draft_id = ?1 AND kind = 'move'",
       "invalid argument: unknown action kind: zap"},
      {"UPDATE drafts SET status = 'done' WHERE id = ?1", "invalid argument: unknown draft status: done"},
  };
  for (const auto& c : cases) {
    set(c.sql);
    auto back = dr::draft_get(db, d.id);
    EXPECT_EQ(back ? "ok" : back.error().text(), c.outcome) << c.sql;
    // The summary must match too, although the stored JSON can no longer supply it.
    if (back) {
      EXPECT_EQ(back->actions, d.actions) << c.sql;
      EXPECT_EQ(back->summary, d.summary) << c.sql;
    }
  }
}

TEST_F(DraftStore, NullFieldsOfActionRowsReadAsEmpty) {
  dr::Draft d = create({dr::Move{root + "/a.txt", root + "/b"}, dr::Trash{root + "/a.txt", 7}});
  // Emptying the JSON forces the load through the action rows, where both columns are now NULL.
  ASSERT_TRUE(db.exec("UPDATE drafts SET summary_json = ''; UPDATE draft_actions SET dst = NULL, bytes = NULL;"));
  auto back = dr::draft_get(db, d.id);
  ASSERT_TRUE(back) << back.error().text();
  // A NULL destination becomes an empty path, and the trash size goes from 7 to 0. Neither makes
  // the load fail.
  EXPECT_EQ(back->actions, (std::vector<dr::Action>{dr::Move{root + "/a.txt", ""}, dr::Trash{root + "/a.txt", 0}}));
}

TEST_F(DraftStore, StatusMachine) {
  const std::string bad = "invalid draft state: ";
  // All four statuses with all three operations, twelve rows in total. An approved draft can still
  // be rejected, but applied and rejected are final, and repeating an operation is an error rather
  // than a silent success.
  struct Case {
    const char* from;
    const char* op;
    std::string outcome;
    const char* after;
  } cases[] = {
      {"proposed", "approve", "ok", "approved"},
      {"proposed", "reject", "ok", "rejected"},
      {"proposed", "apply", bad + "cannot apply from proposed", "proposed"},
      {"approved", "approve", bad + "cannot approve from approved", "approved"},
      {"approved", "reject", "ok", "rejected"},
      {"approved", "apply", "ok", "applied"},
      {"applied", "approve", bad + "cannot approve from applied", "applied"},
      {"applied", "reject", bad + "cannot reject from applied", "applied"},
      {"applied", "apply", bad + "cannot apply from applied", "applied"},
      {"rejected", "approve", bad + "cannot approve from rejected", "rejected"},
      {"rejected", "reject", bad + "cannot reject from rejected", "rejected"},
      {"rejected", "apply", bad + "cannot apply from rejected", "rejected"},
  };
  for (const auto& c : cases) {
    dr::Draft d = create({dr::Mkdir{root + "/x"}});
    // Setting the status by SQL starts each row in its own state without relying on the
    // transitions being tested.
    auto set = db.prepare("UPDATE drafts SET status = ?1 WHERE id = ?2");
    set->bind(1, c.from).bind(2, d.id);
    ASSERT_TRUE(set->run());
    std::string op = c.op;
    core::Status s = op == "approve"  ? dr::draft_approve(db, d.id)
                     : op == "reject" ? dr::draft_reject(db, d.id)
                                      : dr::draft_mark_applied(db, d.id);
    EXPECT_EQ(outcome(s), c.outcome) << c.from << " " << c.op;
    // A refused operation must also leave the stored status as it was.
    EXPECT_EQ(status_of(db, d.id), c.after) << c.from << " " << c.op;
  }
}

TEST_F(DraftStore, UnknownIdsAreNotFound) {
  dr::Draft d = create({dr::Mkdir{root + "/x"}});
  std::string upper = d.id;
  // Subtracting 32 turns a to f into capitals, giving the same id in another case. Ids are
  // compared exactly, so this one must not be found.
  for (auto& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 32 : ch);
  for (const std::string& id : {std::string("no-such-draft"), upper}) {
    const std::string expected = "not found: draft " + id;
    auto g = dr::draft_get(db, id);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), expected);
    EXPECT_EQ(outcome(dr::draft_approve(db, id)), expected);
    EXPECT_EQ(outcome(dr::draft_reject(db, id)), expected);
  }
  // The calls with the capitalised id must not have touched the real draft.
  EXPECT_EQ(status_of(db, d.id), "proposed");
}

TEST_F(DraftStore, ListIsNewestFirstAndStableWithinOneSecond) {
  auto list_ids = [&] {
    std::vector<std::string> ids;
    auto l = dr::draft_list(db);
    EXPECT_TRUE(l) << l.error().text();
    for (const auto& d : *l) ids.push_back(d.id);
    return ids;
  };
  EXPECT_TRUE(list_ids().empty());
  std::vector<std::string> made;
  for (int k = 0; k < 5; ++k) made.push_back(create({dr::Mkdir{root + "/d" + std::to_string(k)}}).id);
  // All in one second: newest first, by creation.
  ASSERT_TRUE(db.exec("UPDATE drafts SET created_at = '2026-01-02 03:04:05'"));
  // With equal timestamps the time cannot decide the order, so creation order has to break the
  // tie.
  EXPECT_EQ(list_ids(), (std::vector<std::string>{made[4], made[3], made[2], made[1], made[0]}));
  // An older second sorts after, whatever its creation order.
  auto older = db.prepare("UPDATE drafts SET created_at = '2026-01-02 03:04:04' WHERE id = ?1");
  older->bind(1, made[4]);
  ASSERT_TRUE(older->run());
  // The draft made last now has the oldest time and moves to the end, so time counts before
  // creation order.
  EXPECT_EQ(list_ids(), (std::vector<std::string>{made[3], made[2], made[1], made[0], made[4]}));

  // One unreadable draft fails the whole list.
  auto broken = db.prepare("UPDATE drafts SET status = 'odd' WHERE id = ?1");
  broken->bind(1, made[1]);
  ASSERT_TRUE(broken->run());
  auto l = dr::draft_list(db);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "invalid argument: unknown draft status: odd");
}

// Several connections approve (or reject) the same draft at once: exactly one call wins.
TEST_F(DraftStore, RacingTransitionsHaveOneWinner) {
  for (const char* op : {"approve", "reject"}) {
    dr::Draft d = create({dr::Mkdir{root + "/x"}});
    constexpr int kThreads = 8;
    // Refusals are calls that found the draft already changed. Anything else, such as a database
    // lock error, lands in others, which must stay at 0: a losing call has to wait its turn and
    // then see the new status.
    std::atomic<int> wins{0}, refusals{0}, others{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Each thread opens its own connection to the same file, so the race is settled in the
        // database and not by sharing one object.
        core::Db conn = dbtest::fresh_db(tmp / "registry.db");
        auto s = std::string(op) == "approve" ? dr::draft_approve(conn, d.id) : dr::draft_reject(conn, d.id);
        if (s)
          ++wins;
        else if (s.error().kind == core::ErrorKind::InvalidDraftState)
          ++refusals;
        else
          ++others;
      });
    }
    // All threads must finish before the counts are read, and before d, which they hold by
    // reference, goes away at the end of the pass.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << op;
    EXPECT_EQ(refusals.load(), kThreads - 1) << op;
    EXPECT_EQ(others.load(), 0) << op;
  }
}

}  // namespace
