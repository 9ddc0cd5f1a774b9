/*
 * Checks how batches of nodes are stored and how paths and depths are worked out again from parent
 * links. A batch goes through insert_nodes_batch, which fills in the path hash and depth a node
 * does not bring along, and the tests read the stored columns back with plain SQL. Several tests
 * also count the SELECT statements SQLite runs, because avoiding parent lookups is part of the
 * expected behaviour. Others rely on ids being handed out in sequence, so that a node can name a
 * parent that is inserted in the same call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/nodes.hpp"
#include "db_test_support.hpp"

using core::Db;
using core::ErrorKind;
using core::NewNode;
using dbtest::count;
using dbtest::TempDir;
namespace db = core::db;

namespace {

// Path, hash and depth stay unset, so inserting the node has to derive them from the parent.
NewNode dir(std::string name, std::optional<std::int64_t> parent = std::nullopt) {
  NewNode n;
  n.name = std::move(name);
  n.parent_id = parent;
  n.is_dir = true;
  return n;
}

// Leaves is_dir at its default, which is stored as 0.
NewNode file(std::string name, std::optional<std::int64_t> parent = std::nullopt, std::int64_t size = 0) {
  NewNode n;
  n.name = std::move(name);
  n.parent_id = parent;
  n.size_logical = size;
  return n;
}

// The member db hides the namespace alias of the same name, yet both work in the tests: before ::
// the compiler considers only namespaces and types, so db.x is the connection and db::x the
// namespace. The directory is declared before the connection, so the connection is destroyed
// first, while its file still has a home.
struct NodesTest : ::testing::Test {
  TempDir tmp;
  Db db = dbtest::fresh_db(tmp / "index.db");
  // Nodes refer to a volume by foreign key, so the rows must exist before any insert. Two volumes
  // let the tests ask for a node under the wrong one.
  void SetUp() override {
    ASSERT_TRUE(db.upsert_volume_row(1, "/v1", std::nullopt, std::nullopt));
    ASSERT_TRUE(db.upsert_volume_row(2, "/v2", std::nullopt, std::nullopt));
  }
  // The column is pasted into the SQL, so it may also be an expression: "parent_id IS NULL" gives
  // 1 for a root node.
  std::int64_t stored(std::int64_t id, const char* column) {
    return count(db, std::string("SELECT ") + column + " FROM nodes WHERE id = " + std::to_string(id));
  }
  // Predicts the first id of the next batch. It holds only if these ids are from the latest
  // insert, since AUTOINCREMENT continues from the highest id used so far.
  static std::int64_t more_id_after(const std::vector<std::int64_t>& ids) { return ids.back() + 1; }
  // A failed insert is recorded as a test failure with its error text and gives an empty vector;
  // tests that expect a failure call insert_nodes_batch directly.
  std::vector<std::int64_t> insert(std::vector<NewNode> batch, std::int64_t volume = 1) {
    auto ids = db.insert_nodes_batch(volume, batch);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : std::vector<std::int64_t>{};
  }
};

// Counts statements SQLite starts on a connection.
struct StatementCounter {
  // Counts only statements whose text begins with SELECT in capitals, so an INSERT that contains a
  // SELECT is not included.
  int selects = 0;
  explicit StatementCounter(sqlite3* conn) : conn_(conn) {
    // A connection has a single trace callback, so a second counter on it replaces the first,
    // which then stops counting. SQLite keeps the address of this object, so it must stay in place
    // until its destructor has run.
    sqlite3_trace_v2(
        conn, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void* stmt, void*) {
          std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (sql.starts_with("SELECT")) ++static_cast<StatementCounter*>(self)->selects;
          return 0;
        },
        this);
  }
  // An empty event mask and a null callback switch tracing off, so SQLite does not call into a
  // destroyed counter.
  ~StatementCounter() { sqlite3_trace_v2(conn_, 0, nullptr, nullptr); }
  sqlite3* conn_;
};

}  // namespace

TEST(PathHash, Fnv1a64KnownValuesAndSignedStorage) {
  struct Case {
    const char* text;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::fnv1a64(c.text), c.hash) << c.text;
    // SQLite integers are signed, so path_hash keeps the same 64 bits as a signed number, and
    // casting back gives the original hash.
    EXPECT_EQ(static_cast<std::uint64_t>(db::path_hash(c.text)), c.hash) << c.text;
  }
  EXPECT_LT(db::path_hash("a"), 0);  // top bit set: stored negative
  // Continued from the hash of a prefix, it is the hash of the whole text.
  for (std::string_view whole : {"top/a/b", "çalışma/写真/x", "a/"}) {
    // Cuts just after the first slash, so "top/a/b" becomes "top/" and "a/b". This is what lets a
    // child's hash be continued from its directory's. "a/" leaves an empty rest, which must not
    // change the hash, and the non-ASCII text shows that bytes are hashed, not characters.
    const auto cut = whole.find('/') + 1;
    EXPECT_EQ(db::fnv1a64(whole.substr(cut), db::fnv1a64(whole.substr(0, cut))), db::fnv1a64(whole)) << whole;
  }
}

TEST_F(NodesTest, NodeAtTheRootGetsDepthZeroAndTheHashOfItsName) {
  StatementCounter counter(db.raw());
  auto ids = insert({dir("top")});
  // Without a parent there is nothing to look up, so depth and hash come from the node alone.
  EXPECT_EQ(counter.selects, 0);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(stored(ids[0], "depth"), 0);
  EXPECT_EQ(stored(ids[0], "path_hash"), db::path_hash("top"));
  EXPECT_EQ(stored(ids[0], "parent_id IS NULL"), 1);
}

TEST_F(NodesTest, ParentFromAnEarlierCallIsReadOnce) {
  auto top = insert({dir("top")});
  // Started after the parent is stored, so only the lookups of the second call are counted. The
  // two siblings share one parent, which must not be read twice.
  StatementCounter counter(db.raw());
  auto kids = insert({dir("mid", top[0]), file("x.txt", top[0], 3)});
  EXPECT_EQ(counter.selects, 2);  // one walk step and one depth read, both for "top"
  EXPECT_EQ(stored(kids[0], "depth"), 1);
  EXPECT_EQ(stored(kids[0], "path_hash"), db::path_hash("top/mid"));
  EXPECT_EQ(stored(kids[1], "path_hash"), db::path_hash("top/x.txt"));
}

TEST_F(NodesTest, ChildOfADirectoryOfTheSameCallNeedsNoQuery) {
  auto top = insert({dir("top")});
  // Ids come from AUTOINCREMENT, so the next one is known before the insert.
  std::int64_t next_id = top[0] + 1;
  StatementCounter counter(db.raw());
  // The file names as its parent the id that "a" will get in this very call. No such row exists
  // when the batch is handed over, so a lookup in the table could not find it.
  auto ids = insert({dir("a", top[0]), file("b", next_id, 1)});
  ASSERT_EQ(ids[0], next_id);
  EXPECT_EQ(counter.selects, 2);  // "top" only; "a" came from the call's own caches
  EXPECT_EQ(stored(ids[1], "depth"), 2);
  EXPECT_EQ(stored(ids[1], "path_hash"), db::path_hash("top/a/b"));

  // Without any parent the node stands alone, also inside a batch.
  StatementCounter quiet(db.raw());
  // The new counter has taken over the connection's trace. "inside" points at the id "solo" is
  // about to get, and "other" has no parent, so no lookup is needed at all.
  auto more = insert({dir("solo"), file("inside", more_id_after(ids)), file("other")});
  EXPECT_EQ(quiet.selects, 0);
  EXPECT_EQ(stored(more[1], "path_hash"), db::path_hash("solo/inside"));
  EXPECT_EQ(stored(more[1], "depth"), 1);
}

// The given values contradict each other on purpose: depth 7 with a path of three parts and no
// parent. Storing them unchanged shows that they are neither recomputed nor checked against the
// tree.
TEST_F(NodesTest, GivenPathAndDepthAreStoredAsGiven) {
  NewNode n = file("f");
  n.rel_path = "some/where/f";
  n.depth = 7;
  // Larger than the biggest signed 64-bit value, so it is stored as a negative number; the check
  // below casts it back and finds the same bits.
  n.size_allocated = 0x8000000000000001ULL;
  n.mtime = -5;
  n.ctime = 1700000000;
  n.inode = 99;
  n.nlink = 2;
  n.scan_gen = 4;
  auto ids = insert({n});
  EXPECT_EQ(stored(ids[0], "depth"), 7);
  EXPECT_EQ(stored(ids[0], "path_hash"), db::path_hash("some/where/f"));
  EXPECT_EQ(static_cast<std::uint64_t>(stored(ids[0], "size_allocated")), 0x8000000000000001ULL);
  EXPECT_EQ(stored(ids[0], "mtime"), -5);
  EXPECT_EQ(stored(ids[0], "nlink"), 2);
  EXPECT_EQ(stored(ids[0], "scan_gen"), 4);
  EXPECT_EQ(stored(ids[0], "is_dir"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes WHERE mtime IS NULL OR inode IS NULL"), 0);

  auto plain = insert({file("g")});
  // Fields left unset are stored as NULL and not as 0, so an unknown time or size stays different
  // from a real zero.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes WHERE id = " + std::to_string(plain[0]) +
                          " AND size_allocated IS NULL AND mtime IS NULL AND ctime IS NULL AND inode IS NULL"
                          " AND nlink IS NULL"),
            1);
}

TEST_F(NodesTest, IdsComeBackInInputOrder) {
  auto ids = insert({dir("d1"), file("f1"), dir("d2"), file("f2")});
  ASSERT_EQ(ids.size(), 4u);
  const char* names[] = {"d1", "f1", "d2", "f2"};
  for (int i = 0; i < 4; ++i) {
    // The path of a root node is just its name, which tells which name each returned id belongs
    // to.
    auto p = db::load_rel_path(db, 1, ids[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, names[i]);
  }
  // An empty batch is a success with no ids, not an error.
  auto none = db.insert_nodes_batch(1, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Whatever goes wrong, the whole batch is undone and the first problem in input order is the one
// reported: a duplicate in second place wins over an empty name in third. Two equal names at the
// root must clash as well, although SQLite treats NULLs as distinct in a unique index on plain
// columns.
TEST_F(NodesTest, FailedBatchStoresNothing) {
  auto top = insert({dir("top")});
  struct Case {
    const char* what;
    std::vector<NewNode> batch;
    std::int64_t volume;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"empty third name",
       {file("a"), file("b"), file("")},
       1,
       ErrorKind::InvalidArgument,
       "invalid argument: node name must be non-empty"},
      {"same name twice under one parent",
       {file("a", top[0]), file("a", top[0])},
       1,
       ErrorKind::Sqlite,
       "sqlite: UNIQUE constraint failed: index 'idx_nodes_sibling_name'"},
      {"a duplicate before an empty name",
       {file("a", top[0]), file("a", top[0]), file("")},
       1,
       ErrorKind::Sqlite,
       "sqlite: UNIQUE constraint failed: index 'idx_nodes_sibling_name'"},
      {"same name twice at the root",
       {file("a"), file("a")},
       1,
       ErrorKind::Sqlite,
       "sqlite: UNIQUE constraint failed: index 'idx_nodes_sibling_name'"},
      {"name already stored",
       {file("z"), dir("top")},
       1,
       ErrorKind::Sqlite,
       "sqlite: UNIQUE constraint failed: index 'idx_nodes_sibling_name'"},
      {"volume without a row", {file("a")}, 3, ErrorKind::Sqlite, "sqlite: FOREIGN KEY constraint failed"},
      {"parent of another volume",
       {file("a"), file("b", top[0])},
       2,
       ErrorKind::NotFound,
       "not found: node " + std::to_string(top[0]) + " not in volume 2"},
  };
  for (auto& c : cases) {
    auto r = db.insert_nodes_batch(c.volume, c.batch);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
    // The one row is "top", stored before the loop; valid nodes ahead of the bad one must be gone
    // too.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes"), 1) << c.what;
    EXPECT_TRUE(sqlite3_get_autocommit(db.raw())) << c.what;  // no transaction left open
  }

  // An unknown parent id given with its path and depth reaches the insert and fails on the key.
  NewNode orphan = file("o", 424242);
  // Path and depth are given, so the parent is not read first and the error comes from SQLite's
  // foreign key. In the table above, a parent that had to be read gave a not-found error instead.
  orphan.rel_path = "x/o";
  orphan.depth = 1;
  auto r = db.insert_nodes_batch(1, std::vector<NewNode>{orphan});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: FOREIGN KEY constraint failed");
}

// The scanner's batches carry every path and depth and are stored by one statement; a node may name a
// directory of the same batch by the id it is about to get.
TEST_F(NodesTest, GivenPathsNameADirectoryOfTheSameBatchByItsComingId) {
  auto top = insert({dir("top")});
  NewNode a = dir("a", top[0]);
  a.rel_path = "top/a";
  a.depth = 1;
  NewNode b = file("b", top[0] + 1, 5);
  b.rel_path = "top/a/b";
  b.depth = 2;
  StatementCounter counter(db.raw());
  // The last node brings neither path nor depth, but having no parent it needs no lookup either,
  // so the count stays at zero.
  auto ids = insert({a, b, file("c")});
  EXPECT_EQ(counter.selects, 0);
  // Ids are consecutive and continue from "top"; the parent id written into b before the call
  // depends on this.
  ASSERT_EQ(ids, (std::vector<std::int64_t>{top[0] + 1, top[0] + 2, top[0] + 3}));
  EXPECT_EQ(stored(ids[1], "parent_id"), ids[0]);
  EXPECT_EQ(stored(ids[1], "path_hash"), db::path_hash("top/a/b"));
  EXPECT_EQ(stored(ids[2], "parent_id IS NULL"), 1);
}

// A caller that hashed the path itself (the scanner) need not build it: the hash is stored as given,
// with no query, also beside a node whose path is derived in the same batch.
TEST_F(NodesTest, GivenPathHashIsStoredWithoutThePath) {
  auto top = insert({dir("top")});
  NewNode a = dir("a", top[0]);
  a.path_hash = db::path_hash("top/a");
  a.depth = 1;
  NewNode b = file("b", top[0] + 1, 5);
  b.path_hash = db::path_hash("top/a/b");
  b.depth = 2;
  StatementCounter counter(db.raw());
  auto ids = insert({a, b});
  EXPECT_EQ(counter.selects, 0);
  EXPECT_EQ(stored(ids[0], "path_hash"), db::path_hash("top/a"));
  EXPECT_EQ(stored(ids[1], "path_hash"), db::path_hash("top/a/b"));
  EXPECT_EQ(stored(ids[1], "depth"), 2);

  // Brings its hash but no depth, so the depth is still derived: the parent is at 1, giving 2. The
  // file next to it brings neither, and its hash is built from the parent's path.
  NewNode c = file("c", ids[0]);
  c.path_hash = db::path_hash("top/a/c");
  auto mixed = insert({c, file("d", ids[0])});
  EXPECT_EQ(stored(mixed[0], "path_hash"), db::path_hash("top/a/c"));
  EXPECT_EQ(stored(mixed[0], "depth"), 2);
  EXPECT_EQ(stored(mixed[1], "path_hash"), db::path_hash("top/a/d"));
}

// The batch reaches SQL through a function of the writer's connection; SQL text alone cannot hand it
// rows, and it lives in no file's schema.
TEST_F(NodesTest, TheBatchFunctionYieldsNothingWithoutABoundBatch) {
  // A number or text as the argument is not accepted as a batch and gives zero rows rather than an
  // error.
  for (const char* sql : {"SELECT COUNT(*) FROM varnholme_node_rows", "SELECT COUNT(*) FROM varnholme_node_rows(1)",
                          "SELECT COUNT(*) FROM varnholme_node_rows('x')"}) {
    EXPECT_EQ(count(db, sql), 0) << sql;
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%varnholme_node_rows%'"), 0);
  // Nor can a view stored in a file.
  ASSERT_TRUE(db.exec("CREATE VIEW rows_view AS SELECT * FROM varnholme_node_rows(1)"));
  // Creating the view succeeds because SQLite does not resolve its body until it is used; reading
  // it is what must fail.
  EXPECT_FALSE(db.query_i64("SELECT COUNT(*) FROM rows_view"));
}

TEST_F(NodesTest, SameNameUnderDifferentParentsIsAllowed) {
  auto top = insert({dir("a"), dir("b")});
  // Siblings are told apart by parent and volume, so the same name fits under "a", under "b" and
  // at the root in one batch.
  auto ids = insert({file("same", top[0]), file("same", top[1]), file("same")});
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes WHERE name = 'same'"), 3);
  // The same name in another volume of the same file is another sibling set.
  EXPECT_EQ(insert({file("same")}, 2).size(), 1u);
}

TEST_F(NodesTest, ParentWalkBudget) {
  // A chain of 10,001 directories; each given its path and depth so building it stays linear.
  std::vector<NewNode> chain;
  // Works out the first id of the coming batch. On a table that has never had a row,
  // sqlite_sequence has no entry, MAX gives NULL and COALESCE turns it into 0, so the batch starts
  // at 1.
  const std::int64_t first = count(db, "SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'nodes'") + 1;
  for (int i = 0; i <= 10000; ++i) {
    // Node i names node i - 1 as its parent by predicted id: with first = 1, node 5 gets id 6 and
    // parent 5. Node 0 is the root.
    NewNode n = dir("d", i == 0 ? std::nullopt : std::optional<std::int64_t>(first + i - 1));
    n.rel_path = "x";
    n.depth = i;
    chain.push_back(n);
  }
  auto ids = insert(chain);
  ASSERT_EQ(ids.size(), 10001u);
  // If the prediction were wrong, the parent links would not form the intended chain and the
  // limits below would mean nothing.
  ASSERT_EQ(ids.front(), first);

  // The last chain that is allowed: index 9999 has 10,000 nodes on its path, itself included. The
  // result is made of names, so the dummy path "x" given at insert plays no part.
  auto deep_ok = db::load_rel_path(db, 1, ids[9999]);
  ASSERT_TRUE(deep_ok) << deep_ok.error().text();
  std::string want = "d";
  for (int i = 0; i < 9999; ++i) want += "/d";
  EXPECT_EQ(*deep_ok, want);

  // One node more, 10,001 on the path, is refused.
  auto too_deep = db::load_rel_path(db, 1, ids[10000]);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "invalid argument: parent chain too deep or cyclic");

  // A loop: a root directory made the child of its own child.
  auto p = insert({dir("p")});
  auto q = insert({dir("q", p[0])});
  ASSERT_TRUE(db.exec("UPDATE nodes SET parent_id = " + std::to_string(q[0]) + " WHERE id = " + std::to_string(p[0])));
  // The walk goes from q to p and back to q without reaching a root, so the same budget ends it,
  // with the same error as a chain that is too long.
  auto loop = db::load_rel_path(db, 1, q[0]);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "invalid argument: parent chain too deep or cyclic");
}

TEST_F(NodesTest, LoadersReportTheMissingNode) {
  auto top = insert({dir("top")});
  auto kid = insert({file("k", top[0])});
  struct Case {
    std::int64_t volume, node;
    std::string text;
  } cases[] = {
      {2, kid[0], "not found: node " + std::to_string(kid[0]) + " not in volume 2"},
      {1, 999999, "not found: node 999999 not in volume 1"},
  };
  for (const auto& c : cases) {
    // A node that exists in another volume gives the same message as an id that does not exist,
    // from both loaders.
    EXPECT_EQ(db::load_rel_path(db, c.volume, c.node).error().text(), c.text);
    EXPECT_EQ(db::load_depth(db, c.volume, c.node).error().text(), c.text);
  }
  // The walk names the ancestor it could not find.
  ASSERT_TRUE(db.exec("UPDATE nodes SET volume_id = 2 WHERE id = " + std::to_string(top[0])));
  // The file itself is still in volume 1 and is found; the walk fails one step up, so the id in
  // the message is the parent's and not the one asked for.
  EXPECT_EQ(db::load_rel_path(db, 1, kid[0]).error().text(),
            "not found: node " + std::to_string(top[0]) + " not in volume 1");
}

TEST_F(NodesTest, DepthOutsideThirtyTwoBitsFailsTheRead) {
  auto ids = insert({dir("top")});
  // This is 2 to the power of 32, which would become 0 if cut to 32 bits and pass for a root node.
  // The read must fail instead.
  ASSERT_TRUE(db.exec("UPDATE nodes SET depth = 4294967296"));
  auto d = db::load_depth(db, 1, ids[0]);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::Sqlite);
}

TEST_F(NodesTest, ReconstructPath) {
  auto top = insert({dir("Müzik")});
  auto sub = insert({dir("Caz", top[0])});
  struct Case {
    std::optional<std::int64_t> parent;
    const char* name;
    const char* want;
  } cases[] = {
      {std::nullopt, "alone.txt", "alone.txt"},
      {top[0], "a.mp3", "Müzik/a.mp3"},
      {sub[0], "b.mp3", "Müzik/Caz/b.mp3"},
  };
  for (const auto& c : cases) {
    // The name does not have to be stored: only the parent chain is read, and the name is appended
    // to it. With no parent the path is the name alone.
    auto p = db::reconstruct_path(db, 1, c.parent, c.name);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.want);
  }
  // The parent exists, but in volume 1, so asking in volume 2 fails rather than building a path
  // across volumes.
  EXPECT_EQ(db::reconstruct_path(db, 2, top[0], "x").error().kind, ErrorKind::NotFound);
}
