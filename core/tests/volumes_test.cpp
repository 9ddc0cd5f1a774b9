/*
 * Runs the volume-row operations of core::Db against a real SQLite file and checks both what they
 * return and what they leave in the table. The fixture gives a test its own new registry file, so
 * ids start at 1 and row counts can be compared with exact numbers. A test calls the method under
 * test, asserts that the result holds a value or an error before reading it, and then uses raw SQL
 * through count for columns and settings that the result does not show. The last test goes around
 * the fixture's schema to reach a state which that schema would refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/db/db.hpp"
#include "db_test_support.hpp"

using core::Db;
using core::ErrorKind;
using core::Volume;
using dbtest::count;
using dbtest::TempDir;

namespace {

// The member order matters: db is initialised from dir, and on destruction db goes first, while
// dir still exists.
struct VolumesTest : ::testing::Test {
  TempDir dir;
  Db db = dbtest::fresh_db(dir / "registry.db");
};

}  // namespace

TEST_F(VolumesTest, InsertGetAndListByAscendingId) {
  auto empty = db.list_volumes();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(db.upsert_volume_row(9, "/nine", std::nullopt, std::nullopt));
  auto id = db.insert_volume("/home/ayşe/Belgeler");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 10);  // AUTOINCREMENT continues after the highest id
  // Id 3 is written last but has to be listed first, so a listing in insertion order would fail
  // below.
  ASSERT_TRUE(db.upsert_volume_row(3, "/three", "Üç", "2024-01-02 03:04:05"));

  auto got = db.get_volume(*id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Volume{10, "/home/ayşe/Belgeler", std::nullopt, std::nullopt}));
  // A newly inserted volume starts with its aggregates flagged valid and gets a creation time
  // without the caller passing either.
  EXPECT_EQ(count(db, "SELECT aggregates_valid FROM volumes WHERE id = 10"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes WHERE id = 10 AND created_at IS NOT NULL"), 1);

  auto all = db.list_volumes();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (Volume{3, "/three", "Üç", "2024-01-02 03:04:05"}));
  EXPECT_EQ((*all)[1].id, 9);
  EXPECT_EQ((*all)[2].id, 10);
}

TEST_F(VolumesTest, UnknownIdsAreNotFoundWhereTheOperationChecks) {
  auto got = db.get_volume(42);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(got.error().text(), "not found: volume 42");

  auto stamp = db.set_volume_last_scan(43);
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().text(), "not found: volume 43");

  // Setting the flag on an unknown id succeeds and creates no row, unlike the stamp above and the
  // delete below, which report NotFound.
  EXPECT_TRUE(db.set_aggregates_valid(44, false));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes"), 0);

  auto del = db.delete_volume_row_fast(45);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "not found: volume 45");
  // Foreign key enforcement has to be on again after a delete that failed, not just after one that
  // worked.
  EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
}

TEST_F(VolumesTest, SamePathTwiceFailsOnUniqueAndKeepsOneRow) {
  ASSERT_TRUE(db.insert_volume("/data"));
  auto again = db.insert_volume("/data");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Sqlite);
  EXPECT_EQ(again.error().text(), "sqlite: UNIQUE constraint failed: volumes.root_path");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes"), 1);

  // The same path under another id is refused too.
  auto other = db.upsert_volume_row(77, "/data", std::nullopt, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::Sqlite);
}

TEST_F(VolumesTest, NonUtf8PathIsRefusedAndNothingWritten) {
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the path is refused as an argument before it
  // reaches the table.
  auto id = db.insert_volume(std::string("/bad/\xff\xfe"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "invalid argument: root_path is not valid UTF-8");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes"), 0);
}

TEST_F(VolumesTest, UpsertKeepsOrReplacesFields) {
  ASSERT_TRUE(db.upsert_volume_row(5, "/v", "label", "2020-01-01 00:00:00"));
  // The cases run in order against the same row. An absent label is stored as NULL, while an
  // absent time leaves the stored one, so the first case must still read the 2020 time from the
  // seeding call.
  struct Case {
    const char* what;
    std::optional<std::string> label, last;
    Volume want;
  } cases[] = {
      {"none keeps the time, clears the label",
       std::nullopt,
       std::nullopt,
       {5, "/v", std::nullopt, "2020-01-01 00:00:00"}},
      {"a new time replaces it", "L", "2021-02-02 00:00:00", {5, "/v", "L", "2021-02-02 00:00:00"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.upsert_volume_row(5, "/v", c.label, c.last)) << c.what;
    EXPECT_EQ(*db.get_volume(5), c.want) << c.what;
  }
  // An existing id with a new path moves that row instead of adding a second one.
  ASSERT_TRUE(db.upsert_volume_row(5, "/moved", std::nullopt, std::nullopt));
  EXPECT_EQ(db.get_volume(5)->root_path, "/moved");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes"), 1);
}

TEST_F(VolumesTest, FindByPathComparesExactly) {
  auto id = db.insert_volume("/Users/x/Docs");
  ASSERT_TRUE(id);
  auto hit = db.find_volume_by_path("/Users/x/Docs");
  ASSERT_TRUE(hit);
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->id, *id);
  // A trailing slash, another letter case and a parent folder all miss. A miss is a successful
  // result holding an empty optional, so the result and the optional are checked separately.
  for (const char* miss : {"/Users/x/Docs/", "/users/x/docs", "/Users/x"}) {
    auto r = db.find_volume_by_path(miss);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value()) << miss;
  }
}

TEST_F(VolumesTest, StampsAndFlag) {
  auto id = *db.insert_volume("/s");
  ASSERT_TRUE(db.set_aggregates_valid(id, false));
  EXPECT_EQ(count(db, "SELECT aggregates_valid FROM volumes"), 0);
  EXPECT_EQ(db.volume_scan_complete(id), false);
  ASSERT_TRUE(db.set_aggregates_valid(id, true));
  EXPECT_EQ(count(db, "SELECT aggregates_valid FROM volumes"), 1);
  EXPECT_EQ(db.volume_scan_complete(id), true);
  // A file without the volume's row says nothing of a scan cut short.
  EXPECT_EQ(db.volume_scan_complete(id + 1), true);

  ASSERT_TRUE(db.set_volume_last_scan(id));
  auto v = db.get_volume(id);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->last_scan_at);
  EXPECT_EQ(v->last_scan_at->size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  // SQLite's datetime() returns the normal form of a time, or NULL if it cannot parse it, so the
  // comparison yields 1 only for a stamp already in that form.
  EXPECT_EQ(count(db, "SELECT last_scan_at = datetime(last_scan_at) FROM volumes"), 1);
}

TEST_F(VolumesTest, FastDeleteCascadesNowhereAndRestoresForeignKeys) {
  auto id = *db.insert_volume("/d");
  // The literal volume_id 1 is the id the insert above received, being the first in a new file.
  ASSERT_TRUE(db.exec("INSERT INTO nodes (volume_id, name, path_hash, is_dir) VALUES (1, 'a', 1, 1)"));
  ASSERT_TRUE(db.exec("INSERT INTO dup_groups (volume_id, size, hash) VALUES (1, 10, 'h')"));
  ASSERT_TRUE(db.delete_volume_row_fast(id));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes"), 0);
  // The child rows outlive their volume: the fast delete removes the volume row alone, and
  // clearing nodes and groups is left to the caller.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM dup_groups"), 1);
  EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
}

TEST_F(VolumesTest, NullRootPathFailsTheRead) {
  // A file written by something else: root_path NULL cannot be stored under our schema, so build a
  // table that allows it.
  TempDir other;
  auto loose = Db::open(other / "loose.db");
  ASSERT_TRUE(loose);
  ASSERT_TRUE(
      loose->exec("CREATE TABLE volumes (id INTEGER PRIMARY KEY, root_path TEXT, label TEXT,"
                  " last_scan_at TEXT); INSERT INTO volumes VALUES (1, NULL, NULL, NULL);"));
  auto v = loose->get_volume(1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::Sqlite);
  // One unreadable row fails the whole listing; it is not skipped.
  auto all = loose->list_volumes();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, ErrorKind::Sqlite);
}
