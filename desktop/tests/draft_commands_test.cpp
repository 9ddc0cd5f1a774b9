// After a trash, no duplicate list may still offer the trashed file: nested volumes, files reached
// through folder links, and a hash run that holds the volume while the draft is applied. The real
// dispatcher, the real engine and the real GIO Trash, under a throw-away HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tests/throwaway_home.hpp"
#include "desktop/tests/desk_fixture.hpp"

using desktest::Desk;
using desktest::Event;
using desktest::json;
using desktest::write;
namespace fs = std::filesystem;

namespace {

// Scans the volume, hashes it and waits for both.
void scan_and_hash(Desk& d, std::int64_t id, const json& scan_args = json::object()) {
  ASSERT_EQ(d.scan(id, scan_args)["cancelled"], false);
  ASSERT_EQ(d.wait_job(d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}}))["state"], "done");
}

// Every duplicate group of the volume as its sorted file paths.
std::vector<std::vector<std::string>> groups_of(Desk& d, std::int64_t id) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : d.ok("dup_list", {{"volumeId", id}})) {
    std::vector<std::string> paths;
    for (const auto& f : d.ok("dup_group_files", {{"volumeId", id}, {"groupId", g["id"]}})) paths.push_back(f["path"]);
    std::sort(paths.begin(), paths.end());
    out.push_back(paths);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void trash(Desk& d, const std::vector<fs::path>& paths) {
  json actions = json::array();
  for (const auto& p : paths) actions.push_back({{"kind", "trash"}, {"path", p.string()}, {"bytes", 1}});
  const std::string id = d.ok("draft_create", {{"actions", actions}})["id"];
  d.ok("draft_approve", {{"id", id}});
  ASSERT_EQ(d.ok("draft_apply", {{"id", id}})["ok"], true);
  for (const auto& p : paths) ASSERT_FALSE(fs::exists(fs::symlink_status(p))) << p;
}

}  // namespace

TEST(TrashCleanUp, EveryVolumeThatHoldsTheFileForgetsIt) {
  Desk d;
  const fs::path x = fs::path(d.tmp.path()) / "x";
  const std::string same(500, 's');
  write(x / "x1", same);
  write(x / "inner" / "x2", same);
  write(x / "inner" / "x3", same);
  const auto outer = d.add_volume(x.string());
  const auto inner = d.add_volume((x / "inner").string());
  scan_and_hash(d, outer);
  scan_and_hash(d, inner);
  ASSERT_EQ(groups_of(d, inner).size(), 1u);

  trash(d, {x / "inner" / "x2"});
  using Groups = std::vector<std::vector<std::string>>;
  EXPECT_EQ(groups_of(d, outer), (Groups{{(x / "inner" / "x3").string(), (x / "x1").string()}}));
  EXPECT_EQ(groups_of(d, inner), Groups{});
  EXPECT_EQ(d.ok("query_search", {{"volumeId", inner}, {"q", "x2"}}), json::array());
}

// root/alink -> z/deep/a. The scan stores the file z/deep/a/x1 under its own name only (a link is never
// entered); trashing it by either name leaves no group that still offers it.
TEST(TrashCleanUp, AFileReachedThroughAFolderLinkLeavesTheGroupByEveryName) {
  struct Case {
    const char* name;
    const char* target;   // the linked folder
    const char* trashed;  // the name the draft uses
    bool include_hidden;
    const char* offered;  // the name the group gives the linked file
  } cases[] = {
      {"named where it lies, trashed there", "z/deep/a", "z/deep/a/x1", true, "z/deep/a/x1"},
      {"named where it lies, trashed through the link", "z/deep/a", "alink/x1", true, "z/deep/a/x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    const fs::path root = fs::path(d.tmp.path()) / "root";
    const std::string same(700, 'q');
    write(root / c.target / "x1", same);
    write(root / "b" / "x2", same);
    fs::create_directory_symlink(c.target, root / "alink");
    const auto id = d.add_volume(root.string());
    scan_and_hash(d, id, {{"includeHidden", c.include_hidden}});
    using Groups = std::vector<std::vector<std::string>>;
    std::vector<std::string> group = {(root / c.offered).string(), (root / "b/x2").string()};
    std::sort(group.begin(), group.end());
    ASSERT_EQ(groups_of(d, id), Groups{group});

    trash(d, {root / c.trashed});
    EXPECT_EQ(groups_of(d, id), Groups{}) << "the last copy, b/x2, is still offered with a trashed one";
    EXPECT_TRUE(fs::exists(root / "b/x2"));
  }
}

// The draft is applied while a hash run holds the volume; what the run stores afterwards must not
// bring the trashed copy back.
TEST(TrashCleanUp, ATrashWhileAHashRunHoldsTheVolumeIsCleanedWhenItLetsGo) {
  Desk d;
  const fs::path root = fs::path(d.tmp.path()) / "v";
  write(root / "a" / "A", std::string(300, 'a'));
  write(root / "b" / "B", std::string(300, 'a'));
  write(root / "c" / "C", std::string(900, 'c'));
  write(root / "d" / "D", std::string(900, 'c'));
  const auto id = d.add_volume(root.string());
  ASSERT_EQ(d.scan(id)["cancelled"], false);

  // Buckets go by size: A and B are stored before the run reaches C and D, where it is held.
  d.events.hold_at([](const Event& e) {
    return e.name == "job_progress" && e.payload["message"].is_string() &&
           e.payload["message"].get<std::string>().starts_with("hashed c/");
  });
  const std::string hash = d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}});
  d.events.wait_for([&](const Event& e) {
    return e.name == "job_progress" && e.payload["job_id"] == hash && e.payload["message"] == "hashed c/C";
  });
  trash(d, {root / "b" / "B"});
  d.events.release();
  ASSERT_EQ(d.wait_job(hash)["state"], "done");
  using Groups = std::vector<std::vector<std::string>>;
  EXPECT_EQ(groups_of(d, id), (Groups{{(root / "c/C").string(), (root / "d/D").string()}}));
  for (const auto& row : d.ok("query_search", {{"volumeId", id}, {"q", "B"}})) EXPECT_NE(row["path"], "b/B");
}

int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
