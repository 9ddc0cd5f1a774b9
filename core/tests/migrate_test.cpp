#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/migrate.hpp"
#include "db_test_support.hpp"

using core::Db;
using core::ErrorKind;
using dbtest::count;
using dbtest::TempDir;

namespace {

// The LIKE filter hides SQLite's own objects, such as sqlite_sequence and the automatic indexes
// behind UNIQUE columns, so the result can be compared with the lists below. A set is returned
// because creation order does not matter.
std::set<std::string> names_of(Db& db, const char* type) {
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st);
  st->bind(1, type);
  std::set<std::string> out;
  while (*st->step()) out.insert(st->col_text(0));
  return out;
}

// One line of text per schema object, internal ones included, so two states of a file compare as
// strings. Automatic indexes have NULL as their sql, and joining NULL with || would turn the whole
// line into NULL, hence ifnull. Sorting by name makes an index that was dropped and built again
// give the same text.
std::string catalogue(Db& db) {
  auto st = db.prepare("SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name");
  std::string out;
  while (*st->step()) out += st->col_text(0) + "\n";
  return out;
}

std::string pragma_text(Db& db, const std::string& pragma) {
  auto st = db.prepare("PRAGMA " + pragma);
  EXPECT_TRUE(st) << pragma;
  EXPECT_TRUE(*st->step()) << pragma;
  return st->col_text(0);
}

// Compared for equality, not as a subset: a table added to the schema must be added here too, or
// the tests using this list fail.
const std::set<std::string> kTables = {"apply_log",  "dir_aggregates", "draft_actions", "drafts",
                                       "dup_groups", "file_hashes",    "hash_jobs",     "index_owed",
                                       "nodes",      "schema_meta",    "volumes"};
// Named indexes only; the automatic ones never reach the comparison because names_of drops them.
const std::set<std::string> kIndexes = {
    "idx_dup_groups_vol_hash_size", "idx_file_hashes_hex",     "idx_nodes_path_hash",  "idx_nodes_sibling_name",
    "idx_nodes_volume_depth",       "idx_nodes_volume_parent", "idx_nodes_volume_size"};

}  // namespace

TEST(DbOpen, WriterCreatesMissingFileAndMigrateBuildsSchemaV1) {
  TempDir dir;
  auto file = dir / "index.db";
  auto db = Db::open(file);
  ASSERT_TRUE(db) << db.error().text();
  // Checked before migrate() runs, so it is opening alone that creates the file.
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(db->migrate());
  EXPECT_EQ(names_of(*db, "table"), kTables);
  EXPECT_EQ(names_of(*db, "index"), kIndexes);
  // This count and the next belong together: one row in all, and that row is the version, so
  // nothing else was written to the table.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_meta"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_meta WHERE key = 'version' AND value = '1'"), 1);
}

TEST(DbOpen, QueryModeNeverCreatesAMissingFile) {
  TempDir dir;
  auto file = dir / "absent.db";
  auto db = Db::open_for_query(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, ErrorKind::Sqlite);
  EXPECT_EQ(db.error().text(), "sqlite: unable to open database file");
  // Looks at the whole directory and not just the file name, so a leftover side file would be
  // noticed as well.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DbOpen, QueryModeOpensAnExistingIndex) {
  TempDir dir;
  auto file = dir / "index.db";
  { auto w = dbtest::fresh_db(file); }
  // The writer was destroyed at the end of its block, so the query connection has to manage with
  // what is on disk.
  auto q = Db::open_for_query(file);
  ASSERT_TRUE(q) << q.error().text();
  ASSERT_TRUE(q->migrate());
  EXPECT_EQ(names_of(*q, "table"), kTables);
}

// Neither mode creates parent directories, not even the writer, which does create a missing file.
TEST(DbOpen, MissingDirectoryFailsWithSqliteText) {
  TempDir dir;
  for (bool query : {false, true}) {
    auto file = dir / "no/such/dir/index.db";
    auto db = query ? Db::open_for_query(file) : Db::open(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "sqlite: unable to open database file");
  }
}

TEST(DbOpen, PragmasOfTheTwoModes) {
  TempDir dir;
  auto file = dir / "index.db";
  auto w = dbtest::fresh_db(file);
  auto q = Db::open_for_query(file);
  ASSERT_TRUE(q);
  struct Case {
    Db* db;
    const char* cache_size;
    // In SQLite a negative cache_size is an amount in KiB and busy_timeout is in milliseconds: the
    // writer gets 2000 KiB and waits up to 30 seconds for a lock, the query connection gets 64 MiB
    // and waits up to 5. A synchronous value of 1 is NORMAL.
    const char* busy_timeout;
  } cases[] = {{&w, "-2000", "30000"}, {&*q, "-65536", "5000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(pragma_text(*c.db, "journal_mode"), "wal");
    EXPECT_EQ(pragma_text(*c.db, "synchronous"), "1");
    EXPECT_EQ(pragma_text(*c.db, "foreign_keys"), "1");
    EXPECT_EQ(pragma_text(*c.db, "cache_size"), c.cache_size);
    EXPECT_EQ(pragma_text(*c.db, "busy_timeout"), c.busy_timeout);
  }
}

// The setter takes a positive number of KiB and SQLite reports it negated, so 32768 reads back as
// -32768. Zero is refused as an invalid argument.
TEST(DbOpen, WriterCacheCanBeRaised) {
  TempDir dir;
  auto w = dbtest::fresh_db(dir / "index.db");
  ASSERT_TRUE(w.set_cache_size_kib(32768));
  EXPECT_EQ(pragma_text(w, "cache_size"), "-32768");
  EXPECT_EQ(w.set_cache_size_kib(0).error().kind, ErrorKind::InvalidArgument);
}

TEST(DbMigrate, SecondRunChangesNothing) {
  TempDir dir;
  auto file = dir / "index.db";
  auto db = dbtest::fresh_db(file);
  auto before = catalogue(db);
  // SQLite counts the rows a connection has inserted, updated or deleted since it was opened. A
  // second migration that merely rewrote the version row with the same value would leave the
  // catalogue equal but raise this number.
  auto changes_before = sqlite3_total_changes(db.raw());
  ASSERT_TRUE(db.migrate());
  EXPECT_EQ(catalogue(db), before);
  EXPECT_EQ(sqlite3_total_changes(db.raw()), changes_before);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_meta"), 1);

  // A fresh connection migrating the same file again sees the same catalogue.
  auto again = dbtest::fresh_db(file);
  EXPECT_EQ(catalogue(again), before);
}

// A scan sets node indexes aside while it walks, and a duplicate run the digest index while it
// hashes; a reader opening meanwhile must not put them back.
TEST(DbMigrate, QueryConnectionLeavesTheSchemaAlone) {
  for (const char* dropped : {"idx_nodes_volume_depth", "idx_file_hashes_hex"}) {
    SCOPED_TRACE(dropped);
    TempDir dir;
    auto file = dir / "index.db";
    auto writer = dbtest::fresh_db(file);
    // The drop commits at once, so the snapshot on the next line is the incomplete schema that the
    // query connection will find and must keep.
    ASSERT_TRUE(writer.exec(std::string("DROP INDEX ") + dropped));
    const auto before = catalogue(writer);
    auto q = Db::open_for_query(file);
    ASSERT_TRUE(q) << q.error().text();
    ASSERT_TRUE(q->migrate());
    EXPECT_EQ(catalogue(*q), before);
    // A new connection starts counting at zero, so this covers opening and migrating together:
    // neither changed a row.
    EXPECT_EQ(sqlite3_total_changes(q->raw()), 0);
    // The writer's migration is the one that completes the file.
    ASSERT_TRUE(writer.migrate());
    EXPECT_EQ(names_of(writer, "index"), kIndexes);
  }
}

TEST(DbMigrate, CompleteFileMigratesWhileAnotherConnectionWrites) {
  TempDir dir;
  auto file = dir / "index.db";
  auto writer = dbtest::fresh_db(file);
  // BEGIN IMMEDIATE takes the write lock straight away, and the transaction stays open through the
  // whole loop below. In WAL mode others can still read, so migrating a complete file succeeds
  // only if it does no more than read.
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE; INSERT INTO volumes (root_path) VALUES ('/w');"));

  for (bool query : {false, true}) {
    auto db = query ? Db::open_for_query(file) : Db::open(file);
    ASSERT_TRUE(db) << db.error().text();
    // No waiting: any attempt to take the write lock fails at once.
    sqlite3_busy_timeout(db->raw(), 0);
    auto s = db->migrate();
    EXPECT_TRUE(s) << s.error().text();
    // The uncommitted row is not visible, the schema is.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM volumes"), 0);
  }
  // The commit comes last and must succeed, which shows the other connections did not disturb the
  // open transaction.
  ASSERT_TRUE(writer.exec("COMMIT"));
}

// Eight threads race to create and migrate the same new file, then each inserts a row per pass.
// Five rounds, each with its own file, repeat the race on a file that does not exist yet.
TEST(DbOpen, ManyConnectionsOpenAndMigrateOneFileAtOnce) {
  TempDir dir;
  for (int round = 0; round < 5; ++round) {
    auto file = dir / ("shared" + std::to_string(round) + ".db");
    constexpr int kThreads = 8;
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. Threads record failures as text and the main thread asserts on them after joining.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it while earlier threads run. The
      // rest is captured by reference, which holds because the threads are joined before the round
      // ends.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          // On its first pass a thread opens as a writer, since the file may not exist yet and
          // query mode would not create it. Later passes of odd threads use query mode, so the
          // insert below also shows that such a connection can write rows.
          auto db = (t % 2) && i > 0 ? Db::open_for_query(file) : Db::open(file);
          if (!db) {
            errors[t] = "open: " + db.error().text();
            return;
          }
          if (auto s = db->migrate(); !s) {
            errors[t] = "migrate: " + s.error().text();
            return;
          }
          if (auto s = db->exec("INSERT INTO apply_log (draft_id, result) VALUES ('d', 'ok')"); !s) {
            errors[t] = "insert: " + s.error().text();
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "round " << round << " thread " << t;
    auto db = dbtest::fresh_db(file);
    // Each thread inserts three rows, so 8 * 3 = 24 must be there; fewer would mean an insert was
    // lost without an error.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM apply_log"), kThreads * 3);
  }
}

TEST(DbMigrate, RestoresWhatIsMissing) {
  TempDir dir;
  auto file = dir / "index.db";
  auto db = dbtest::fresh_db(file);
  auto full = catalogue(db);
  // Each statement is repaired by the migration in the same pass, so the next one starts from a
  // complete file again.
  const char* damage[] = {
      "DROP INDEX idx_nodes_volume_depth",
      "DROP TABLE apply_log",
      "DELETE FROM schema_meta",
  };
  for (const char* sql : damage) {
    ASSERT_TRUE(db.exec(sql)) << sql;
    ASSERT_TRUE(db.migrate()) << sql;
    EXPECT_EQ(catalogue(db), full) << sql;
    // Needed beside the catalogue comparison, which lists objects and not rows and so cannot
    // notice the deleted version row.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_meta WHERE key = 'version'"), 1) << sql;
  }
}

TEST(DbMigrate, AddsLateColumnsToAnOldFileBeforeIndexingThem) {
  TempDir dir;
  auto file = dir / "old.db";
  {
    // Opened without migrating, so the tables built by hand are the only ones. They lack
    // nodes.depth and volumes.aggregates_valid, and an index on a column cannot be created before
    // the column exists.
    auto db = Db::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE volumes (id INTEGER PRIMARY KEY AUTOINCREMENT, root_path TEXT NOT NULL UNIQUE, label TEXT,"
        " created_at TEXT NOT NULL DEFAULT (datetime('now')), last_scan_at TEXT);"
        "CREATE TABLE nodes (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,"
        " parent_id INTEGER REFERENCES nodes(id) ON DELETE CASCADE, name TEXT NOT NULL,"
        " path_hash INTEGER NOT NULL, is_dir INTEGER NOT NULL CHECK (is_dir IN (0, 1)),"
        " size_logical INTEGER NOT NULL DEFAULT 0, size_allocated INTEGER, mtime INTEGER, ctime INTEGER,"
        " inode INTEGER, nlink INTEGER, scan_gen INTEGER NOT NULL DEFAULT 0, CHECK (length(name) > 0));"
        "INSERT INTO volumes (root_path) VALUES ('/a'), ('/b');"
        "INSERT INTO nodes (volume_id, name, path_hash, is_dir) VALUES (1, 'x', 1, 1), (1, 'y', 2, 0);"));
  }
  auto db = dbtest::fresh_db(file);
  // Rows that were there before the columns must receive values too: both nodes get depth 0 and
  // both volumes count as valid.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes WHERE depth = 0"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes WHERE aggregates_valid = 1"), 2);
  EXPECT_EQ(names_of(db, "index"), kIndexes);
  EXPECT_EQ(names_of(db, "table"), kTables);
}

// A registry or index written before the table of owed index changes existed: a query connection
// reads it as it is, and a writer's migration adds the table and keeps every row.
TEST(DbMigrate, AFileFromBeforeTheOwedTableIsReadAndThenGivenIt) {
  TempDir dir;
  auto file = dir / "older.db";
  {
    auto db = dbtest::fresh_db(file);
    ASSERT_TRUE(
        db.exec("DROP TABLE index_owed;"
                "INSERT INTO volumes (root_path) VALUES ('/a');"
                "INSERT INTO drafts (id, status) VALUES ('d1', 'applied');"
                "INSERT INTO apply_log (draft_id, action_id, result) VALUES ('d1', 0, 'ok');"));
  }
  {
    auto q = Db::open_for_query(file);
    ASSERT_TRUE(q) << q.error().text();
    ASSERT_TRUE(q->migrate());
    // The two checks differ on purpose here: without index_owed the tables still count as present,
    // but the schema does not count as complete.
    auto present = core::db::tables_present(*q);
    ASSERT_TRUE(present);
    EXPECT_TRUE(*present);
    auto complete = core::db::schema_complete(*q);
    ASSERT_TRUE(complete);
    EXPECT_FALSE(*complete);
    EXPECT_FALSE(*core::db::table_exists(*q, "index_owed")) << "a reader changed the schema";
  }
  // Opening through fresh_db runs the writer's migration; the counts below show that it added the
  // table empty and kept the old rows.
  auto db = dbtest::fresh_db(file);
  EXPECT_EQ(names_of(db, "table"), kTables);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM apply_log WHERE draft_id = 'd1' AND result = 'ok'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM index_owed"), 0);
}

TEST(DbMigrate, EnsureColumnOnAMissingTableChangesNothing) {
  TempDir dir;
  auto db = Db::open(dir / "empty.db");
  ASSERT_TRUE(db);
  // Succeeds on a file without any tables: a missing table is not an error and is not created
  // either.
  ASSERT_TRUE(core::db::ensure_column(*db, "nodes", "depth", "INTEGER NOT NULL DEFAULT 0"));
  EXPECT_TRUE(names_of(*db, "table").empty());
  auto exists = core::db::table_exists(*db, "nodes");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST(DbMigrate, EnsureColumnMatchesNamesExactly) {
  TempDir dir;
  auto db = Db::open(dir / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE(core::db::ensure_column(*db, "t", "a", "INTEGER"));  // present: nothing to do
  ASSERT_TRUE(core::db::ensure_column(*db, "t", "A2", "TEXT DEFAULT 'z'"));
  ASSERT_TRUE(core::db::ensure_column(*db, "t", "A2", "TEXT DEFAULT 'z'"));  // second call is a no-op
  // The original column and A2 make two. SQLite rejects adding a column name that already exists,
  // so the repeated call succeeds only by looking first.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM pragma_table_info('t')"), 2);
}

TEST(DbMigrate, ScriptStartsWithItsTitleLine) {
  // Compared from the first character through the line break, so a blank line or a space before
  // the title would fail.
  EXPECT_TRUE(core::db::schema_v1.starts_with("-- Varnholme SQLite schema v1 (M1a)\n"));
}

// SQLite's own column readers convert silently, reading the text 'x' as the integer 0. These
// readers return an error instead; the optional ones accept NULL as nullopt but still refuse a
// wrong type.
TEST(DbStmt, StrictReadersRefuseOtherTypes) {
  TempDir dir;
  auto db = dbtest::fresh_db(dir / "s.db");
  auto st = db.prepare("SELECT NULL AS n, 'x' AS t, 5 AS i");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_FALSE(st->get_text(0));
  EXPECT_EQ(st->get_text(0).error().kind, ErrorKind::Sqlite);
  EXPECT_FALSE(st->get_i64(1));
  EXPECT_EQ(*st->get_i64(2), 5);
  EXPECT_EQ(*st->get_opt_text(0), std::nullopt);
  EXPECT_EQ(*st->get_opt_text(1), "x");
  EXPECT_FALSE(st->get_opt_i64(1));
}

TEST(DbStmt, CachedStatementIsReusedAndNeverSharedWhileHeld) {
  TempDir dir;
  auto db = dbtest::fresh_db(dir / "s.db");
  const char* sql = "SELECT ?1";
  sqlite3_stmt* first = nullptr;
  {
    auto a = db.cached(sql);
    ASSERT_TRUE(a);
    first = a->raw();
    a->bind(1, std::int64_t{7});
    ASSERT_TRUE(*a->step());
    auto b = db.cached(sql);  // a is still held: b must be another statement
    ASSERT_TRUE(b);
    EXPECT_NE(b->raw(), first);
    b->bind(1, std::int64_t{8});
    ASSERT_TRUE(*b->step());
    // Read after both statements have stepped: had they shared one statement, binding and stepping
    // b would have replaced the 7.
    EXPECT_EQ(a->col_i64(0), 7);
    EXPECT_EQ(b->col_i64(0), 8);
  }
  auto c = db.cached(sql);
  ASSERT_TRUE(c);
  // Both handles were released at the end of the block, and the cache hands out the first
  // statement again instead of preparing a new one.
  EXPECT_EQ(c->raw(), first);
  // Released handles come back reset with their bindings cleared.
  ASSERT_TRUE(*c->step());
  // An unbound parameter reads as NULL, so a 7 left over from the earlier use would show here.
  EXPECT_TRUE(c->col_null(0));
}

TEST(DbStmt, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = dbtest::fresh_db(dir / "s.db");
  {
    // Left without a commit, so the end of the block destroys the transaction and rolls the insert
    // back.
    auto tx = core::db::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO volumes (root_path) VALUES ('/r')"));
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes"), 0);
  {
    auto tx = core::db::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO volumes (root_path) VALUES ('/r')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes"), 1);

  // An immediate transaction holds the write lock before its first statement.
  auto other = Db::open(dir / "s.db");
  ASSERT_TRUE(other);
  // With no waiting time a held lock is reported at once, where the default would wait for as long
  // as the writer's busy timeout.
  sqlite3_busy_timeout(other->raw(), 0);
  {
    auto tx = core::db::Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    // No statement has run inside the transaction yet, so it is beginning it that blocks the other
    // connection.
    auto blocked = other->exec("INSERT INTO volumes (root_path) VALUES ('/o')");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "sqlite: database is locked");
  }
  // The uncommitted transaction ended with its block and released the lock, so the same insert now
  // goes through.
  EXPECT_TRUE(other->exec("INSERT INTO volumes (root_path) VALUES ('/o')"));
}
