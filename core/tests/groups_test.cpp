/*
 * Hashes small files with equal content and checks the duplicate groups built from them, the files
 * listed for a group, and the paths those files get. Most tests create files through Volume, run
 * hashed_groups to fill the index, then query or alter the database directly. A group's stored
 * counts and the file list have different sources: the list is read from the node rows at the time
 * of the call. Rebuilding groups expects the old ones to be deleted first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/nodes.hpp"
#include "core/hash/groups.hpp"
#include "core/hash/run.hpp"
#include "hash_fixture.hpp"

namespace {

using hash_test::Volume;

// Failures are recorded without stopping the test, and a failed listing comes back as an empty
// vector. Callers therefore assert the group count before they index into the result.
std::vector<core::hash::DupGroup> hashed_groups(Volume& v) {
  auto r = core::hash::hash_volume(v.db(), v.id(), v.root(), 0, core::CancelFlag{}, nullptr);
  EXPECT_TRUE(r) << r.error().text();
  auto list = core::hash::list_dup_groups(v.db(), v.id());
  EXPECT_TRUE(list) << list.error().text();
  return list ? *list : std::vector<core::hash::DupGroup>{};
}

TEST(DupGroupFiles, NewestFirstUndatedLastTiesById) {
  Volume v;
  auto undated = v.file("undated", "same");
  auto old_a = v.file("dir/old-a", "same", 100);
  auto newest = v.file("newest", "same", 2000000000);
  auto old_b = v.file("old-b", "same", 100);
  auto before_epoch = v.file("before-epoch", "same", -5);
  auto groups = hashed_groups(v);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].hash, "0967115f2813a3541eaef77de9d9d5773f1c0c04314b0bbfe4ff3b3b1c55b5d5");
  EXPECT_EQ(groups[0].file_count, 5);
  // One copy has to stay, so five files of 4 bytes could free (5 - 1) * 4 = 16.
  EXPECT_EQ(groups[0].reclaimable, 16);

  auto files = core::hash::dup_group_files(v.db(), groups[0].id);
  ASSERT_TRUE(files) << files.error().text();
  // Dates sort as numbers, newest first. The two files dated 100 fall back to id order, and the
  // negative date still comes before the undated file, whose date is an empty string.
  std::vector<core::hash::DupFile> expected = {
      {newest, v.path("newest").string(), "2000000000", 4}, {old_a, v.path("dir/old-a").string(), "100", 4},
      {old_b, v.path("old-b").string(), "100", 4},          {before_epoch, v.path("before-epoch").string(), "-5", 4},
      {undated, v.path("undated").string(), "", 4},
  };
  EXPECT_EQ(*files, expected);
}

TEST(DupGroupFiles, ReflectsTheIndexNow) {
  Volume v;
  v.file("a", "same");
  auto b = v.file("b", "same");
  v.file("c", "same");
  auto groups = hashed_groups(v);
  ASSERT_EQ(groups.size(), 1u);
  auto del = v.db().prepare("DELETE FROM nodes WHERE id = ?1");
  // Only the node row is removed, and the group is not rebuilt. The listing therefore finds two
  // files, while the group fetched earlier still says three.
  ASSERT_TRUE(del && del->bind(1, b).run());
  auto files = core::hash::dup_group_files(v.db(), groups[0].id);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 2u);
  EXPECT_EQ(groups[0].file_count, 3);
}

TEST(DupGroupFiles, Errors) {
  Volume v;
  v.file("a", "same");
  v.file("b", "same");
  auto groups = hashed_groups(v);
  ASSERT_EQ(groups.size(), 1u);

  // The offset gives an id that no group has, as the volume holds a single group.
  auto missing = core::hash::dup_group_files(v.db(), groups[0].id + 41);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found: dup group " + std::to_string(groups[0].id + 41));

  // A name that is not UTF-8 cannot cross the command boundary as a path.
  auto rename = v.db().prepare("UPDATE nodes SET name = CAST(X'61FF' AS TEXT) WHERE name = 'a'");
  ASSERT_TRUE(rename && rename->run());
  auto bad = core::hash::dup_group_files(v.db(), groups[0].id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid argument: path not utf-8");

  // The group outlives its volume row only with foreign keys off; its files then cannot be rooted.
  ASSERT_TRUE(v.db().exec("PRAGMA foreign_keys = OFF; DELETE FROM volumes; PRAGMA foreign_keys = ON;"));
  // The name that is not UTF-8 is still in the index, yet the error is about the volume: a missing
  // root is reported ahead of a bad name.
  auto orphan = core::hash::dup_group_files(v.db(), groups[0].id);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "not found: volume " + std::to_string(v.id()));
}

TEST(DupGroups, RebuildAddsToWhatIsThere) {
  // Callers delete first; a rebuild on top of existing groups meets the unique (volume, hash, size) index.
  Volume v;
  v.file("a", "same");
  v.file("b", "same");
  ASSERT_EQ(hashed_groups(v).size(), 1u);
  auto again = core::hash::rebuild_dup_groups(v.db(), v.id());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::Sqlite);
  ASSERT_TRUE(v.db().exec("DELETE FROM dup_groups"));
  // The rebuild needs no new hashing, because the hashes from the first run are still stored with
  // the nodes.
  ASSERT_TRUE(core::hash::rebuild_dup_groups(v.db(), v.id()));
  auto list = core::hash::list_dup_groups(v.db(), v.id());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].file_count, 2);
  // Two files of 4 bytes leave one to remove, so 4 bytes are reclaimable.
  EXPECT_EQ((*list)[0].reclaimable, 4);
}

TEST(DupPaths, RelativeAndAbsolute) {
  Volume v;
  auto deep = v.file("x/y/z.txt", "1");
  auto rel = core::db::load_rel_path(v.db(), v.id(), deep);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "x/y/z.txt");
  // The node exists, but a lookup under another volume's id must fail instead of returning a path
  // that would be joined to the wrong root.
  auto other = core::db::load_rel_path(v.db(), v.id() + 1, deep);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "not found: node " + std::to_string(deep) + " not in volume " + std::to_string(v.id() + 1));

  // A slash is added only when the root is not empty and does not already end in one, so a doubled
  // slash is kept as it is. An absolute second part replaces the root, and an empty one leaves a
  // trailing slash.
  struct Case {
    const char* root;
    const char* rel;
    const char* abs;
  } cases[] = {
      {"/Vol/Data", "a/b", "/Vol/Data/a/b"},
      {"/Vol/Data/", "a", "/Vol/Data/a"},
      {"/", "a", "/a"},
      {"/Vol/Data", "name with \"quotes\" and \\", "/Vol/Data/name with \"quotes\" and \\"},
      {"/Vol/Data//", "a", "/Vol/Data//a"},
      {"/Vol/Data", "/abs", "/abs"},
      {"/Vol/Data", "", "/Vol/Data/"},
      {"", "a/b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::hash::abs_path(c.root, c.rel), c.abs) << c.root << " + " << c.rel;
}

}  // namespace
