// A move and a new folder applied through the real commands on a real folder: the volume's own index
// follows them at once, so every read answers the new places and the last scan's date stays; while a
// job holds the volume the index is left alone and the volume is marked as needing a rescan instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/tests/throwaway_home.hpp"
#include "desktop/tests/desk_fixture.hpp"

using desktest::Desk;
using desktest::Event;
using desktest::json;
using desktest::write;
namespace fs = std::filesystem;

namespace {

// The rows of a folder as name -> (size, file count).
std::map<std::string, std::pair<std::uint64_t, json>> rows_of(const json& folder) {
  std::map<std::string, std::pair<std::uint64_t, json>> out;
  for (const auto& r : folder["rows"]) out[r["name"]] = {r["size"].get<std::uint64_t>(), r["file_count"]};
  return out;
}

json apply_actions(Desk& d, const json& actions) {
  const std::string id = d.ok("draft_create", {{"actions", actions}})["id"];
  d.ok("draft_approve", {{"id", id}});
  return d.ok("draft_apply", {{"id", id}});
}

struct Folder {
  Desk d;
  fs::path root = fs::path(d.tmp.path()) / "v";
  std::int64_t id = 0;
  std::string scanned_at;

  Folder() {
    write(root / "A" / "film.mkv", std::string(3000, 'f'));
    write(root / "A" / "not.txt", std::string(100, 'n'));
    write(root / "B" / "küçük.txt", std::string(195, 'k'));
    write(root / "c" / "C", std::string(900, 'c'));
    write(root / "d" / "D", std::string(900, 'c'));
    id = d.add_volume(root.string());
    EXPECT_EQ(d.scan(id)["cancelled"], false);
    scanned_at = d.ok("volumes_list")[0]["last_scan_at"];
  }
  json actions() const {
    return json::array(
        {{{"kind", "move"}, {"from", (root / "A/film.mkv").string()}, {"to", (root / "B/film.mkv").string()}},
         {{"kind", "mkdir"}, {"path", (root / "Yeni").string()}}});
  }
};

}  // namespace

TEST(DraftFollow, AMoveAndANewFolderAreReadAtOnceAndKeepTheScanDate) {
  Folder f;
  ASSERT_EQ(apply_actions(f.d, f.actions())["ok"], true);
  const json top = f.d.ok("query_children", {{"volumeId", f.id}});
  EXPECT_EQ(top["complete"], true);
  auto rows = rows_of(top);
  EXPECT_EQ(rows["A"], std::make_pair(std::uint64_t{100}, json(1)));
  EXPECT_EQ(rows["B"], std::make_pair(std::uint64_t{3195}, json(2)));
  EXPECT_EQ(rows["Yeni"], std::make_pair(std::uint64_t{0}, json(0)));
  const json found = f.d.ok("query_search", {{"volumeId", f.id}, {"q", "film"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["path"], "B/film.mkv");
  const json volume = f.d.ok("volumes_list")[0];
  EXPECT_EQ(volume["last_scan_at"], f.scanned_at);
  EXPECT_EQ(volume["index_complete"], true);

  // What a new scan reads is what was read already.
  ASSERT_EQ(f.d.scan(f.id)["cancelled"], false);
  EXPECT_EQ(rows_of(f.d.ok("query_children", {{"volumeId", f.id}})), rows);
}

TEST(DraftFollow, WhileAJobHoldsTheVolumeItIsMarkedForARescan) {
  Folder f;
  // A hash run held at its second bucket holds the volume while the draft is applied.
  f.d.events.hold_at([](const Event& e) {
    return e.name == "job_progress" && e.payload["message"].is_string() &&
           e.payload["message"].get<std::string>().starts_with("hashed c/");
  });
  const std::string hash = f.d.ok("hash_start", {{"volumeId", f.id}, {"minSize", 1}});
  f.d.events.wait_for([&](const Event& e) {
    return e.name == "job_progress" && e.payload["job_id"] == hash && e.payload["message"] == "hashed c/C";
  });
  const json before = f.d.ok("query_children", {{"volumeId", f.id}});
  ASSERT_EQ(apply_actions(f.d, f.actions())["ok"], true);
  f.d.events.release();
  ASSERT_EQ(f.d.wait_job(hash)["state"], "done");

  // The index is as the scan left it, and the volume says its sizes are from before the change.
  EXPECT_EQ(rows_of(f.d.ok("query_children", {{"volumeId", f.id}})), rows_of(before));
  const json volume = f.d.ok("volumes_list")[0];
  EXPECT_EQ(volume["last_scan_at"], nullptr);
  EXPECT_EQ(volume["index_complete"], true);
}

int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
