#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/db/aggregates.hpp"
#include "core/db/db.hpp"
#include "core/db/nodes.hpp"
#include "db_test_support.hpp"

using core::ChildRow;
using core::Db;
using core::ErrorKind;
using core::NewNode;
using dbtest::count;
using dbtest::TempDir;

namespace {

struct TreeTest : ::testing::Test {
  TempDir tmp;
  Db db = dbtest::fresh_db(tmp / "index.db");
  void SetUp() override {
    ASSERT_TRUE(db.upsert_volume_row(1, "/v1", std::nullopt, std::nullopt));
    ASSERT_TRUE(db.upsert_volume_row(2, "/v2", std::nullopt, std::nullopt));
  }
  std::int64_t add(std::string name, bool is_dir, std::optional<std::int64_t> parent = std::nullopt,
                   std::int64_t size = 0, std::int64_t volume = 1) {
    NewNode n;
    n.name = std::move(name);
    n.is_dir = is_dir;
    n.parent_id = parent;
    n.size_logical = size;
    auto ids = db.insert_nodes_batch(volume, std::vector<NewNode>{n});
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? ids->front() : -1;
  }
  std::int64_t add_dir(std::string name, std::optional<std::int64_t> parent = std::nullopt, std::int64_t volume = 1) {
    return add(std::move(name), true, parent, 0, volume);
  }
  std::int64_t add_file(std::string name, std::optional<std::int64_t> parent, std::int64_t size,
                        std::int64_t volume = 1) {
    return add(std::move(name), false, parent, size, volume);
  }
  struct Agg {
    std::int64_t total, files, dirs;
    bool operator==(const Agg&) const = default;
  };
  std::optional<Agg> agg(std::int64_t id) {
    auto st = db.prepare("SELECT total_size, file_count, dir_count FROM dir_aggregates WHERE node_id = ?1");
    st->bind(1, id);
    if (!*st->step()) return std::nullopt;
    return Agg{st->col_i64(0), st->col_i64(1), st->col_i64(2)};
  }
  std::vector<std::string> names(const std::vector<ChildRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  }
};

}  // namespace

TEST_F(TreeTest, RollUpOfNestedDirectories) {
  auto a = add_dir("A");
  add_file("ten", a, 10);
  auto b = add_dir("B", a);
  add_file("five", b, 5);
  add_file("seven", b, 7);
  auto empty = add_dir("E");
  add_file("rootfile", std::nullopt, 100);
  // Another volume's tree in the same file is left alone.
  auto other = add_dir("O", std::nullopt, 2);
  add_file("big", other, 1000, 2);

  ASSERT_TRUE(db.recompute_aggregates(1));
  EXPECT_EQ(agg(b), (Agg{12, 2, 0}));
  EXPECT_EQ(agg(a), (Agg{22, 3, 1}));
  EXPECT_EQ(agg(empty), (Agg{0, 0, 0}));
  EXPECT_EQ(agg(other), std::nullopt);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM dir_aggregates WHERE updated_at = datetime(updated_at)"), 3);

  auto bytes = db.indexed_tree_bytes(1);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::optional<std::uint64_t>(122));

  // A second recompute gives the same rows, not doubled totals.
  ASSERT_TRUE(db.recompute_aggregates(1));
  EXPECT_EQ(agg(a), (Agg{22, 3, 1}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM dir_aggregates"), 3);
}

TEST_F(TreeTest, RollUpMatchesABruteForceSumOnAGeneratedTree) {
  std::mt19937 rng(7);
  struct Info {
    std::optional<std::int64_t> parent;
    bool is_dir;
    std::int64_t size;
  };
  std::map<std::int64_t, Info> all;
  std::vector<std::int64_t> dirs;
  std::vector<NewNode> batch;
  // Level by level, one batch per level, so parents are known by id.
  std::vector<std::int64_t> level = {};
  for (int depth = 0; depth < 10; ++depth) {
    batch.clear();
    std::vector<std::optional<std::int64_t>> parents;
    if (depth == 0) parents.push_back(std::nullopt);
    for (auto d : level) parents.push_back(d);
    for (auto p : parents) {
      int kids = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < kids; ++k) {
        NewNode n;
        n.parent_id = p;
        n.is_dir = rng() % 5 < 2;
        n.name = "n" + std::to_string(k);
        n.size_logical = n.is_dir ? static_cast<std::int64_t>(rng() % 50) : static_cast<std::int64_t>(rng() % 100000);
        batch.push_back(n);
      }
    }
    auto ids = db.insert_nodes_batch(1, batch);
    ASSERT_TRUE(ids) << ids.error().text();
    level.clear();
    for (std::size_t i = 0; i < ids->size(); ++i) {
      all[(*ids)[i]] = {batch[i].parent_id, batch[i].is_dir, batch[i].size_logical};
      if (batch[i].is_dir) {
        level.push_back((*ids)[i]);
        dirs.push_back((*ids)[i]);
      }
    }
  }
  // Rows are written in runs of 64 per statement: more than one run and a remainder.
  ASSERT_GT(dirs.size(), 2 * 64u) << dirs.size();
  ASSERT_NE(dirs.size() % 64, 0u);
  std::map<std::int64_t, Agg> want;
  for (auto d : dirs) want[d] = {0, 0, 0};
  for (const auto& [id, info] : all) {
    // Every ancestor counts this node (a directory's own size counts nowhere).
    for (auto up = info.parent; up; up = all[*up].parent) {
      if (info.is_dir)
        ++want[*up].dirs;
      else {
        want[*up].total += info.size;
        ++want[*up].files;
      }
    }
  }
  ASSERT_TRUE(db.recompute_aggregates(1));
  for (auto d : dirs) EXPECT_EQ(agg(d), want[d]) << "dir " << d;
}

TEST_F(TreeTest, FailedRecomputeKeepsTheOldRows) {
  auto a = add_dir("A");
  add_file("f", a, 10);
  ASSERT_TRUE(db.recompute_aggregates(1));
  add_file("g", a, 5);
  // Writing the new rows now fails inside the recompute, after the old ones were deleted.
  ASSERT_TRUE(db.exec("CREATE TRIGGER stop BEFORE INSERT ON dir_aggregates BEGIN SELECT RAISE(ABORT, 'stopped'); END"));
  auto s = db.recompute_aggregates(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "sqlite: stopped");
  EXPECT_EQ(agg(a), (Agg{10, 1, 0}));
  EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
}

TEST_F(TreeTest, IndexedTreeBytesIsNoneWithoutAPositiveTotal) {
  auto none = db.indexed_tree_bytes(1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto d = add_dir("d");
  add_file("zero", d, 0);
  add_file("z2", std::nullopt, 0);
  ASSERT_TRUE(db.recompute_aggregates(1));
  EXPECT_EQ(*db.indexed_tree_bytes(1), std::nullopt);
  // A directory without an aggregate row counts 0, whatever its own stored size.
  add(std::string("sized-dir"), true, std::nullopt, 4096);
  EXPECT_EQ(*db.indexed_tree_bytes(1), std::nullopt);
}

TEST_F(TreeTest, ChildrenOfTheRootAndOfADirectory) {
  add_file("b", std::nullopt, 2);
  add_file("A", std::nullopt, 1);
  add_file("c", std::nullopt, 3);
  auto z = add_dir("z");
  auto y = add_dir("Y");
  add_file("inner", z, 40);
  add_dir("sub", z);
  add_file("elsewhere", std::nullopt, 9, 2);
  ASSERT_TRUE(db.recompute_aggregates(1));

  auto root = db.get_children(1, std::nullopt);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(names(*root), (std::vector<std::string>{"Y", "z", "A", "b", "c"}));
  EXPECT_EQ((*root)[1], (ChildRow{z, "z", true, 40, 1, "z"}));
  EXPECT_EQ((*root)[0], (ChildRow{y, "Y", true, 0, 0, "Y"}));
  EXPECT_EQ((*root)[3], (ChildRow{(*root)[3].id, "b", false, 2, std::nullopt, "b"}));

  auto inside = db.get_children(1, z);
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->size(), 2u);
  EXPECT_EQ((*inside)[0].path, "z/sub");
  EXPECT_EQ((*inside)[1].path, "z/inner");

  auto of_file = db.get_children(1, (*inside)[1].id);
  ASSERT_TRUE(of_file);
  EXPECT_TRUE(of_file->empty());

  auto wrong = db.get_children(2, z);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "not found: node " + std::to_string(z) + " not in volume 2");
}

TEST_F(TreeTest, ChildrenWithoutAggregateRowsReadAsZero) {
  auto d = add_dir("d");
  add_dir("child", d);
  add_file("f", d, 10);
  auto rows = db.get_children(1, d);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].size, 0);
  EXPECT_EQ((*rows)[0].file_count, std::nullopt);
  EXPECT_EQ((*rows)[1].size, 10);
}

TEST_F(TreeTest, ChildrenListIsCappedAt2500) {
  auto d = add_dir("many");
  std::vector<NewNode> batch;
  for (int i = 0; i < 3000; ++i) {
    NewNode n;
    n.parent_id = d;
    n.name = "f" + std::to_string(i);
    batch.push_back(n);
  }
  ASSERT_TRUE(db.insert_nodes_batch(1, batch));
  auto rows = db.get_children(1, d);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2500u);
}

TEST_F(TreeTest, SearchMatchesTheQueryTextLiterally) {
  auto docs = add_dir("Docs");
  add_file("a_c.txt", docs, 1);
  add_file("abc.txt", docs, 2);
  add_file("100%.png", std::nullopt, 3);
  add_file("1000.png", std::nullopt, 4);
  add_file("back\\slash", std::nullopt, 5);
  add_file("backXslash", std::nullopt, 6);
  add_file("ABC-upper", std::nullopt, 7);
  add_file("Çiçek", std::nullopt, 8);

  struct Case {
    const char* query;
    std::vector<std::string> want;  // by size, largest first
  } cases[] = {
      {"a_c", {"a_c.txt"}},
      {"100%", {"100%.png"}},
      {"abc", {"ABC-upper", "abc.txt"}},
      {"ABC", {"ABC-upper", "abc.txt"}},
      {"k\\s", {"back\\slash"}},
      {"%", {"100%.png"}},
      {"_", {"a_c.txt"}},
      {"çiçek", {}},  // only ASCII letters fold
      {"Çiçek", {"Çiçek"}},
      {"' OR 1=1 --", {}},
  };
  for (const auto& c : cases) {
    auto rows = db.search_nodes(1, c.query, std::nullopt, 500);
    ASSERT_TRUE(rows) << c.query << ": " << rows.error().text();
    EXPECT_EQ(names(*rows), c.want) << c.query;
  }
  auto rows = db.search_nodes(1, "a_c", std::nullopt, 500);
  EXPECT_EQ(rows->front().path, "Docs/a_c.txt");
}

TEST_F(TreeTest, SearchLimitsAndEmptyQuery) {
  auto zero = db.search_nodes(1, "", std::nullopt, 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  auto empty = db.search_nodes(1, "", std::nullopt, 10);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid argument: search query must be non-empty");

  std::vector<NewNode> batch;
  for (int i = 0; i < 600; ++i) {
    NewNode n;
    n.name = "hit" + std::to_string(i);
    n.size_logical = i;
    batch.push_back(n);
  }
  ASSERT_TRUE(db.insert_nodes_batch(1, batch));
  struct Case {
    std::uint64_t limit;
    std::size_t want;
  } cases[] = {{1, 1}, {499, 499}, {500, 500}, {1000, 500}, {UINT64_MAX, 500}};
  for (const auto& c : cases) {
    auto rows = db.search_nodes(1, "hit", std::nullopt, c.limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.want) << c.limit;
    EXPECT_EQ(rows->front().name, "hit599");
  }
}

TEST_F(TreeTest, SearchOrderAndMinimumSize) {
  auto big_dir = add_dir("keep-dir");
  add_file("keep-inner", big_dir, 500);
  add_dir("keep-small-dir");
  add_file("keep-b", std::nullopt, 100);
  add_file("keep-a", std::nullopt, 100);
  add_file("keep-tiny", std::nullopt, 1);
  add_file("keep-other-volume", std::nullopt, 999, 2);
  ASSERT_TRUE(db.recompute_aggregates(1));

  auto all = db.search_nodes(1, "keep", std::nullopt, 500);
  ASSERT_TRUE(all);
  // By stored size (a directory stores 0), then by name.
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{"keep-inner", "keep-a", "keep-b", "keep-tiny", "keep-dir", "keep-small-dir"}));
  EXPECT_EQ((*all)[4].size, 500);
  EXPECT_EQ((*all)[4].file_count, std::optional<std::int64_t>(1));

  auto large = db.search_nodes(1, "keep", 100, 500);
  ASSERT_TRUE(large);
  EXPECT_EQ(names(*large), (std::vector<std::string>{"keep-inner", "keep-a", "keep-b", "keep-dir"}));
}

// The search answers what its one-statement form answers, row for row, on both of its ways: few
// matches read whole, and many matches found by walking the sizes from the largest. Sizes repeat so
// that ties of size and of name (in any case) fall on the limit.
TEST_F(TreeTest, SearchAnswersWhatTheSingleStatementAnswers) {
  std::mt19937 rng(27);
  const char* stems[] = {"Photo", "photo", "PHOTO", "notes", "Rapor", "a", "A", "b", "çizim", "x_y", "100%"};
  const std::int64_t sizes[] = {0, 0, 0, 1, 7, 7, 7, 4096, 4096, 1 << 20, 5 << 20};
  std::vector<std::int64_t> dirs;
  std::vector<NewNode> batch;
  for (int d = 0; d < 40; ++d) dirs.push_back(add_dir(fmt::format("dir{}{}", stems[d % 11], d)));
  for (int i = 0; i < 6000; ++i) {
    NewNode n;
    // Names repeat across folders, some differing only by case; within a folder they are unique.
    n.name = fmt::format("{}-{}", stems[rng() % 11], i / 40);
    n.parent_id = dirs[static_cast<std::size_t>(i) % dirs.size()];
    n.size_logical = sizes[rng() % 11];
    n.is_dir = rng() % 10 == 0;
    if (n.is_dir) n.size_logical = 0;
    batch.push_back(n);
    if (batch.size() == 200 || i == 5999) {
      ASSERT_TRUE(db.insert_nodes_batch(1, batch));
      batch.clear();
    }
  }
  add_file("Photo-other-volume", std::nullopt, 1 << 30, 2);
  ASSERT_TRUE(db.recompute_aggregates(1));

  auto reference = [&](const char* q, std::optional<std::int64_t> min_size, std::int64_t limit) {
    auto st = db.prepare(core::db::search_sql);
    st->bind(1, std::int64_t{1}).bind(2, core::db::contains_pattern(q)).bind(3, min_size).bind(4, limit);
    std::vector<std::pair<std::int64_t, std::int64_t>> out;  // id, shown size
    while (*st->step()) {
      const bool is_dir = st->col_i64(2) != 0;
      out.emplace_back(st->col_i64(0), is_dir ? (st->col_null(4) ? 0 : st->col_i64(4)) : st->col_i64(3));
    }
    return out;
  };
  struct Case {
    const char* query;
    std::optional<std::int64_t> min_size;
    std::uint64_t limit;
  } cases[] = {
      {"-", std::nullopt, 500},      // everything: the walk, ties at size 7
      {"o", std::nullopt, 500},      // most names
      {"photo", std::nullopt, 500},  // a third, in three cases
      {"a-", std::nullopt, 500},     // the walk or not, near the switch
      {"x_y", std::nullopt, 500},    // an escaped wildcard, read whole
      {"100%", std::nullopt, 7},
      {"çizim-1", std::nullopt, 500},
      {"nothing", std::nullopt, 500},
      {"-", std::nullopt, 1},
      {"-", std::nullopt, 3000},
      {"-", 7, 500},  // files by size and folders by total
      {"-", 1 << 20, 500},
      {"-", 0, 500},
      {"-", -1, 500},
      {"dir", 5000000, 500},
      {"photo", 4096, 40},
  };
  for (const auto& c : cases) {
    auto rows = db.search_nodes(1, c.query, c.min_size, c.limit);
    ASSERT_TRUE(rows) << c.query << ": " << rows.error().text();
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& r : *rows) got.emplace_back(r.id, r.size);
    const auto want = reference(c.query, c.min_size, static_cast<std::int64_t>(std::min<std::uint64_t>(c.limit, 500)));
    EXPECT_EQ(got, want) << c.query << " min " << c.min_size.value_or(-999) << " limit " << c.limit;
  }
  // Both ways were taken.
  EXPECT_GT(count(db, "SELECT COUNT(*) FROM nodes WHERE volume_id = 1 AND name LIKE '%-%'"), 2000);
  EXPECT_LT(count(db, "SELECT COUNT(*) FROM nodes WHERE volume_id = 1 AND name LIKE '%x\\_y%' ESCAPE '\\'"), 2000);
}

// The search keeps the names it read; a change through this connection or a commit of another one,
// and a search of another volume, read them again.
TEST_F(TreeTest, SearchSeesEveryChangeOfTheNames) {
  add_file("needle-1", std::nullopt, 1);
  add_file("needle-v2", std::nullopt, 1, 2);
  auto found = [&](std::int64_t volume) {
    auto rows = db.search_nodes(volume, "NEEDLE", std::nullopt, 500);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? names(*rows) : std::vector<std::string>{};
  };
  EXPECT_EQ(found(1), (std::vector<std::string>{"needle-1"}));
  EXPECT_EQ(found(2), (std::vector<std::string>{"needle-v2"}));

  add_file("needle-2", std::nullopt, 2);  // this connection
  EXPECT_EQ(found(1), (std::vector<std::string>{"needle-2", "needle-1"}));

  auto other = Db::open(tmp / "index.db");  // another connection
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("UPDATE nodes SET name = 'moved' WHERE name = 'needle-1'"));
  EXPECT_EQ(found(1), (std::vector<std::string>{"needle-2"}));
  EXPECT_EQ(found(2), (std::vector<std::string>{"needle-v2"}));
}

// SQLite keeps NUL bytes inside a TEXT name (a damaged or hand-made index), while LIKE reads a name only
// up to its first NUL. Such a name is searched as far as LIKE sees it, and never moves the names after
// it onto other rows: more NULs than names behind it once read past the end of the block's ids.
TEST_F(TreeTest, SearchOfNamesHoldingNulsAnswersWhatTheStatementAnswers) {
  struct Case {
    const char* name;
    std::string odd_name;
  };
  const Case cases[] = {
      {"more NULs than names after it", "nul" + std::string(64, '\0') + "tail"},
      {"one NUL", std::string("one\0tail", 8)},
      {"only NULs", std::string(3, '\0')},
      {"a NUL at the end", std::string("end\0", 4)},
  };
  // A damaged file holds what the schema's checks refuse (a name whose length() is 0).
  ASSERT_TRUE(db.exec("PRAGMA ignore_check_constraints = ON"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.exec("DELETE FROM nodes"));
    const auto dir = add_dir("dir");
    add_file(c.odd_name, dir, 5);
    for (int i = 0; i < 3; ++i) add_file(fmt::format("tail-{}", i), dir, 10 + i);
    add_file("other", dir, 1);
    for (const char* q : {"tail", "nul", "one", "end", "other", "-1", "t"}) {
      auto rows = db.search_nodes(1, q, std::nullopt, 500);
      ASSERT_TRUE(rows) << q << ": " << rows.error().text();
      std::vector<std::int64_t> got;
      for (const auto& r : *rows) got.push_back(r.id);
      auto st = db.prepare(core::db::search_sql);
      st->bind(1, std::int64_t{1}).bind(2, core::db::contains_pattern(q)).bind_null(3).bind(4, std::int64_t{500});
      std::vector<std::int64_t> want;
      while (*st->step()) want.push_back(st->col_i64(0));
      EXPECT_EQ(got, want) << q;
    }
  }
}

// Another connection adds, removes and renames nodes between searches (a scan, a clean-up): the names
// kept from the first search are brought up to date, not read whole again, and every search still
// answers what the single statement answers on the file as it is, on both ways (few and many hits).
TEST_F(TreeTest, SearchAfterOtherConnectionsCommitsAnswersWhatTheStatementAnswers) {
  std::vector<NewNode> batch;
  for (int i = 0; i < 3000; ++i) {
    NewNode n;
    n.name = fmt::format("{}-{}", i % 3 ? "x" : "Y", i);
    n.size_logical = (i * 7919) % 5000;
    batch.push_back(n);
  }
  ASSERT_TRUE(db.insert_nodes_batch(1, batch));
  add_file("x-other-volume", std::nullopt, 1 << 30, 2);
  auto reference = [&](const char* q) {
    auto st = db.prepare(core::db::search_sql);
    st->bind(1, std::int64_t{1}).bind(2, core::db::contains_pattern(q)).bind_null(3).bind(4, std::int64_t{500});
    std::vector<std::int64_t> out;
    while (*st->step()) out.push_back(st->col_i64(0));
    return out;
  };
  auto search = [&](const char* q) {
    auto rows = db.search_nodes(1, q, std::nullopt, 500);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::int64_t> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.id);
    return out;
  };
  const char* queries[] = {"x", "X-12", "y-2", "new"};
  for (const char* q : queries) EXPECT_EQ(search(q), reference(q)) << q;

  auto other = Db::open(tmp / "index.db");
  ASSERT_TRUE(other);
  struct Change {
    const char* what;
    std::string sql;
  } changes[] = {
      {"new matching names",
       "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 40) "
       "INSERT INTO nodes (volume_id, name, path_hash, is_dir, size_logical) "
       "SELECT 1, 'new-x-' || value, value, 0, 9000 + value FROM s"},
      {"the largest hits removed",
       "DELETE FROM nodes WHERE id IN (SELECT id FROM nodes WHERE name LIKE '%x%' "
       "ORDER BY size_logical DESC LIMIT 30)"},
      {"the largest hits renamed away",
       "UPDATE nodes SET name = 'gone-' || id WHERE id IN (SELECT id FROM nodes "
       "WHERE name LIKE '%x%' ORDER BY size_logical DESC LIMIT 30)"},
      {"a few hits removed", "DELETE FROM nodes WHERE name IN ('x-121', 'x-122', 'Y-12', 'new-x-3')"},
      {"a node moved to the other volume", "UPDATE nodes SET volume_id = 2 WHERE name = 'x-124'"},
      {"digests only", "INSERT INTO file_hashes (node_id, algo, hex) SELECT id, 'sha256', 'h' FROM nodes LIMIT 5"},
      {"more names than were kept",
       "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 4000) "
       "INSERT INTO nodes (volume_id, name, path_hash, is_dir, size_logical) "
       "SELECT 1, 'x-again-' || value, -value, 0, value FROM s"},
  };
  for (const auto& c : changes) {
    ASSERT_TRUE(other->exec(c.sql)) << c.what;
    for (const char* q : queries) EXPECT_EQ(search(q), reference(q)) << c.what << ", query " << q;
  }
}

TEST_F(TreeTest, SearchFailsWholeWhenAHitsPathCannotBeBuilt) {
  auto d = add_dir("d");
  add_file("needle", d, 1);
  add_file("needle-root", std::nullopt, 2);
  ASSERT_TRUE(db.exec("UPDATE nodes SET volume_id = 2 WHERE id = " + std::to_string(d)));
  auto rows = db.search_nodes(1, "needle", std::nullopt, 500);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "not found: node " + std::to_string(d) + " not in volume 1");
}

TEST_F(TreeTest, ClearVolumeNodesKeepsRowsOfOtherKindsAndVolumes) {
  auto d = add_dir("d");
  auto f = add_file("f", d, 10);
  add_file("g", std::nullopt, 10, 2);
  ASSERT_TRUE(db.recompute_aggregates(1));
  ASSERT_TRUE(
      db.exec("INSERT INTO file_hashes (node_id, algo, hex) VALUES (" + std::to_string(f) + ", 'sha256', 'ab')"));
  ASSERT_TRUE(db.exec("INSERT INTO dup_groups (volume_id, size, hash) VALUES (1, 10, 'ab')"));

  ASSERT_TRUE(db.clear_volume_nodes(1));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes WHERE volume_id = 1"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes WHERE volume_id = 2"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM dir_aggregates"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM file_hashes"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM dup_groups"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM volumes WHERE id = 1"), 1);
  EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
}

// The listing, the search and every roll-up statement go through their index, on an empty file and
// after statistics describe a large, lopsided one.
TEST_F(TreeTest, QueriesUseTheirIndexes) {
  struct Case {
    std::string_view sql;
    const char* index;
  } cases[] = {
      {core::db::children_of_root_sql, "USING INDEX idx_nodes_sibling_name (volume_id=? AND <expr>=?)"},
      {core::db::children_of_parent_sql, "USING INDEX idx_nodes_sibling_name (volume_id=? AND <expr>=?)"},
      {core::db::search_names_sql, "USING COVERING INDEX idx_nodes_sibling_name (volume_id=?)"},
      {core::db::search_by_size_sql, "USING COVERING INDEX idx_nodes_volume_size (volume_id=?)"},
      {core::db::search_dirs_at_least_sql, "USING COVERING INDEX idx_nodes_volume_depth (volume_id=? AND is_dir=?)"},
      {core::db::search_row_sql, "USING INTEGER PRIMARY KEY (rowid=?)"},
      {core::db::volume_nodes_sql, "USING INDEX idx_nodes_volume_parent (volume_id=?)"},
      {core::db::folder_entries_sql, "INDEX idx_nodes_sibling_name (volume_id=? AND <expr>=?)"},
      {core::db::top_level_bytes_sql, "USING INDEX idx_nodes_sibling_name (volume_id=? AND <expr>=?)"},
  };
  auto check = [&](const char* when) {
    for (const auto& c : cases) {
      auto st = db.prepare("EXPLAIN QUERY PLAN " + std::string(c.sql));
      ASSERT_TRUE(st) << st.error().text();
      std::string plan;
      while (*st->step()) plan += st->col_text(3) + "\n";
      EXPECT_NE(plan.find(c.index), std::string::npos) << when << "\n" << c.sql << "\n" << plan;
      EXPECT_EQ(plan.find("SCAN n\n"), std::string::npos) << when << "\n" << plan;
      EXPECT_EQ(plan.find("SCAN nodes"), std::string::npos) << when << "\n" << plan;
      EXPECT_EQ(plan.find("SCAN n USING"), std::string::npos) << when << "\n" << plan;
      // Aggregate rows are reached by key, never by walking the table.
      EXPECT_EQ(plan.find("SCAN dir_aggregates"), std::string::npos) << when << "\n" << plan;
      EXPECT_EQ(plan.find("SCAN a"), std::string::npos) << when << "\n" << plan;
      // The walk by size stops early only when it is read in index order.
      if (c.sql == core::db::search_by_size_sql) {
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << when << "\n" << plan;
      }
    }
  };
  check("empty file");
  // Statistics of a file where one volume holds a million nodes under one parent, so a planner left
  // to itself would find the indexes unselective.
  ASSERT_TRUE(
      db.exec("ANALYZE; DELETE FROM sqlite_stat1;"
              "INSERT INTO sqlite_stat1 VALUES ('nodes', 'idx_nodes_sibling_name', '1000000 1000000 1000000 1');"
              "INSERT INTO sqlite_stat1 VALUES ('nodes', 'idx_nodes_volume_parent', '1000000 1000000 1000000');"
              "INSERT INTO sqlite_stat1 VALUES ('nodes', 'idx_nodes_volume_size', '1000000 1000000 1');"
              "INSERT INTO sqlite_stat1 VALUES ('nodes', 'idx_nodes_path_hash', '1000000 1000000 1');"
              "INSERT INTO sqlite_stat1 VALUES ('nodes', 'idx_nodes_volume_depth', '1000000 1000000 500000 100000');"
              "INSERT INTO sqlite_stat1 VALUES ('dir_aggregates', NULL, '200000');"
              "ANALYZE sqlite_schema;"));
  check("after statistics");
}

// The fold alone, fed nodes in an arbitrary order as the index hands them out.
TEST(RollUp, FoldsEachLevelIntoItsParentWhateverTheOrder) {
  struct Node {
    std::int64_t id;
    std::optional<std::int64_t> parent;
    std::int64_t is_dir, size, depth;
  };
  // root-file(1) a/ (2) a/b/ (3) a/b/f (4) a/g (5) c/ (6, empty) orphan file (7, parent 99)
  const std::vector<Node> nodes = {
      {4, 3, 0, 100, 2}, {1, std::nullopt, 0, 7, 0}, {3, 2, 1, 0, 1},  {6, std::nullopt, 1, 0, 0},
      {5, 2, 0, 20, 1},  {2, std::nullopt, 1, 0, 0}, {7, 99, 0, 5, 1},
  };
  core::db::RollUp roll_up;
  for (const Node& n : nodes) ASSERT_TRUE(roll_up.add(n.id, n.parent, n.is_dir, n.size, n.depth));
  auto dirs = roll_up.finish();
  ASSERT_TRUE(dirs);
  std::string got;
  for (const auto& d : *dirs) got += fmt::format("{}:{}/{}/{} ", d.id, d.total, d.files, d.dirs);
  EXPECT_EQ(got, "2:120/2/1 3:100/1/0 6:0/0/0 ");
}

TEST(RollUp, AnOverflowingSumIsRefused) {
  core::db::RollUp roll_up;
  ASSERT_TRUE(roll_up.add(1, std::nullopt, 1, 0, 0));
  ASSERT_TRUE(roll_up.add(2, 1, 0, INT64_MAX, 1));
  EXPECT_FALSE(roll_up.add(3, 1, 0, 1, 1));

  core::db::RollUp nested;  // each level fits, their sum does not
  ASSERT_TRUE(nested.add(1, std::nullopt, 1, 0, 0));
  ASSERT_TRUE(nested.add(2, 1, 1, 0, 1));
  ASSERT_TRUE(nested.add(3, 1, 0, INT64_MAX, 1));
  ASSERT_TRUE(nested.add(4, 2, 0, 1, 2));
  EXPECT_FALSE(nested.finish());
}
