// What the volumes' indexes owe after a trash is on record in the same step as the action's outcome,
// for every volume that holds the path, and only when the caller keeps the indexes itself. The real
// Trash under a throw-away HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/apply/apply.hpp"
#include "core/apply/index_owed.hpp"
#include "core/tests/apply_fixture.hpp"
#include "core/tests/throwaway_home.hpp"

namespace dr = core::draft;
using core::apply::OwedChange;
using testutil::write_file;

namespace {

class IndexOwed : public testutil::ApplyFixture {
 protected:
  // "volume|kind|path" per stored row, oldest first.
  std::vector<std::string> owed(std::optional<std::string> path = std::nullopt) {
    auto rows = core::apply::owed_changes(db, path);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    if (rows)
      for (const auto& c : *rows) out.push_back(std::to_string(c.volume_id) + "|" + c.kind + "|" + c.path);
    return out;
  }
  std::string row(std::int64_t volume, const std::string& path) { return std::to_string(volume) + "|trash|" + path; }
};

// Each trash that went is owed to every volume holding it (volumes nest) by the time the caller hears
// of it; a trash that failed and a move owe nothing.
TEST_F(IndexOwed, ATrashIsOwedToEveryVolumeHoldingItWhenTheCallerHearsOfIt) {
  const std::int64_t inner = add_volume(v1 + "/in");
  for (const char* f : {"/in/a", "/b", "/gone"}) write_file(v1 + f, "x");
  write_file(v2 + "/c", "x");
  const std::string draft = approved({dr::Trash{v1 + "/in/a", 1}, dr::Trash{v1 + "/gone", 1},
                                      dr::Move{v2 + "/c", v2 + "/c2"}, dr::Trash{v1 + "/b", 1}});
  std::filesystem::remove(v1 + "/gone");
  std::vector<std::vector<std::string>> seen;
  auto report = core::apply::apply_draft(db, draft, {}, [&](const std::string& path) { seen.push_back(owed(path)); });
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->ok);
  const std::vector<std::vector<std::string>> expected = {{row(id1, v1 + "/in/a"), row(inner, v1 + "/in/a")},
                                                          {row(id1, v1 + "/b")}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(owed(), (std::vector<std::string>{row(id1, v1 + "/in/a"), row(inner, v1 + "/in/a"), row(id1, v1 + "/b")}));
  EXPECT_EQ(log_rows(draft)[0], "0|ok|NULL");
}

// A caller that keeps no other index (the connection's own index was cleaned) is owed nothing.
TEST_F(IndexOwed, WithoutAFollowUpNothingIsOwed) {
  write_file(v1 + "/a", "x");
  auto report = core::apply::apply_draft(db, approved({dr::Trash{v1 + "/a", 1}}));
  ASSERT_TRUE(report && report->ok);
  EXPECT_EQ(owed(), std::vector<std::string>{});
}

// Clearing by rows, and by volume up to the last row a new walk began after.
TEST_F(IndexOwed, RowsAreClearedByIdAndByAWalkOfTheirVolume) {
  std::vector<OwedChange> changes = {{0, id1, "trash", v1 + "/a", std::nullopt},
                                     {0, id2, "trash", v2 + "/b", std::nullopt},
                                     {0, id1, "trash", v1 + "/c", std::nullopt}};
  ASSERT_TRUE(core::apply::store_owed(db, changes));
  for (const auto& c : changes) EXPECT_GT(c.id, 0);
  auto last = core::apply::last_owed_id(db, id1);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, changes[2].id);
  EXPECT_EQ(*core::apply::last_owed_id(db, 99), 0);

  // A row stored after the walk began stays.
  std::vector<OwedChange> later = {{0, id1, "trash", v1 + "/d", std::nullopt}};
  ASSERT_TRUE(core::apply::store_owed(db, later));
  ASSERT_TRUE(core::apply::clear_owed_through(db, id1, *last));
  EXPECT_EQ(owed(), (std::vector<std::string>{row(id2, v2 + "/b"), row(id1, v1 + "/d")}));
  const std::vector<std::int64_t> ids = {0, changes[1].id, changes[1].id, 12345};
  ASSERT_TRUE(core::apply::clear_owed(db, ids));
  EXPECT_EQ(owed(), (std::vector<std::string>{row(id1, v1 + "/d")}));
}

}  // namespace

int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
