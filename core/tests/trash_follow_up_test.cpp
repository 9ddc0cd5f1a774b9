// The index clean-up after a trash reads what the trashed entry touches, never the whole index. The
// work SQLite does is counted in virtual-machine steps over every statement the clean-up runs, on
// real index files of two sizes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/apply/index_sync.hpp"
#include "core/apply/trash.hpp"
#include "core/db/db.hpp"
#include "core/hash/groups.hpp"
#include "db_test_support.hpp"
#include "throwaway_home.hpp"

namespace fs = std::filesystem;
using core::Db;

namespace {

constexpr std::int64_t kVolume = 1;

// Steps of every statement run on the connection while it lives.
class StepCount {
 public:
  // Statements kept prepared from earlier work start from zero.
  explicit StepCount(Db& db) : db_(db) {
    for (sqlite3_stmt* st = sqlite3_next_stmt(db_.raw(), nullptr); st; st = sqlite3_next_stmt(db_.raw(), st))
      sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
    sqlite3_trace_v2(db_.raw(), SQLITE_TRACE_PROFILE, &StepCount::finished, this);
  }
  ~StepCount() { sqlite3_trace_v2(db_.raw(), 0, nullptr, nullptr); }
  // Statements kept prepared and not yet reset have not reported: they are read here.
  std::int64_t total() {
    for (sqlite3_stmt* st = sqlite3_next_stmt(db_.raw(), nullptr); st; st = sqlite3_next_stmt(db_.raw(), st))
      steps_ += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
    return steps_;
  }

 private:
  static int finished(unsigned, void* self, void* stmt, void*) {
    static_cast<StepCount*>(self)->steps_ +=
        sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
  }
  Db& db_;
  std::int64_t steps_ = 0;
};

// A hashed index of `groups` duplicate pairs g<i>/a and g<i>/b under root; the pair of group 7 is on
// the disk.
void build_index(Db& db, const fs::path& root, int groups) {
  ASSERT_TRUE(db.upsert_volume_row(kVolume, root.string(), std::nullopt, std::nullopt));
  ASSERT_TRUE(db.exec("BEGIN"));
  auto node = db.prepare(
      "INSERT INTO nodes (volume_id, parent_id, name, path_hash, is_dir, size_logical, depth) "
      "VALUES (1, ?1, ?2, 0, ?3, ?4, ?5)");
  auto digest = db.prepare("INSERT INTO file_hashes (node_id, algo, hex) VALUES (?1, 'sha256', ?2)");
  ASSERT_TRUE(node && digest);
  for (int g = 0; g < groups; ++g) {
    node->reset();
    node->bind(1, std::optional<std::int64_t>{}).bind(2, "g" + std::to_string(g)).bind(3, 1).bind(4, 0).bind(5, 0);
    ASSERT_TRUE(node->run());
    const std::int64_t dir = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.raw()));
    for (const char* name : {"a", "b"}) {
      node->reset();
      node->bind(1, dir).bind(2, name).bind(3, 0).bind(4, 100 + g).bind(5, 1);
      ASSERT_TRUE(node->run());
      digest->reset();
      digest->bind(1, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.raw()))).bind(2, "d" + std::to_string(g));
      ASSERT_TRUE(digest->run());
    }
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  ASSERT_TRUE(db.recompute_aggregates(kVolume));
  ASSERT_TRUE(core::apply::refresh_dup_groups(db, kVolume));
  for (const char* name : {"a", "b"}) {
    fs::create_directories(root / "g7");
    std::ofstream(root / "g7" / name) << std::string(107, 'x');
  }
}

// Steps of the clean-up after g7/a went to the Trash.
std::int64_t clean_up_steps(int groups) {
  dbtest::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "root";
  Db db = dbtest::fresh_db(fs::path(dir.path()) / "index.db");
  build_index(db, root, groups);
  EXPECT_EQ(dbtest::count(db, "SELECT COUNT(*) FROM dup_groups"), groups);
  const std::string trashed = (root / "g7" / "a").string();
  EXPECT_TRUE(core::apply::trash_path(trashed));
  std::int64_t steps = 0;
  {
    StepCount count(db);
    EXPECT_TRUE(core::apply::sync_index_after_trash(db, trashed));
    steps = count.total();
  }
  // The clean-up did its work: the file left, its group with it, the others stayed.
  EXPECT_EQ(dbtest::count(db,
                          "SELECT COUNT(*) FROM nodes WHERE name = 'a' AND parent_id = "
                          "(SELECT id FROM nodes WHERE name = 'g7')"),
            0);
  EXPECT_EQ(dbtest::count(db, "SELECT COUNT(*) FROM dup_groups"), groups - 1);
  return steps;
}

}  // namespace

TEST(TrashFollowUp, ReadsWhatTheTrashTouchedNotTheIndex) {
  const std::int64_t small = clean_up_steps(20);
  const std::int64_t large = clean_up_steps(4000);  // 8,000 grouped files
  // Reading every grouped file once would take at least 8,000 steps.
  EXPECT_LT(large, 2000) << "small index: " << small;
  // And the same trash costs the same in an index two hundred times the size.
  EXPECT_LE(large, small + small / 10) << "small index: " << small;
}

int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
