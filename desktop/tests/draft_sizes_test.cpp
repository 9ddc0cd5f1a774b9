// What the draft dialog is told a trash action sends away: the index's own figure for the path, not
// the byte count the draft was made with (a model's guess for a proposed draft). The real dispatcher
// and engine over real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/tests/desk_fixture.hpp"

using desktest::Desk;
using desktest::json;
using desktest::write;
namespace fs = std::filesystem;

TEST(DraftGet, TrashActionsCarryTheIndexSizeOfTheirPath) {
  Desk d;
  const fs::path home = fs::path(d.tmp.path()) / "home";
  const fs::path tour = home / "Videolar" / "İstanbul Boğaz turu";
  for (const char* name : {"a.mp4", "b.mp4", "c/d.mp4"}) write(tour / name, std::string(160 * 1024, 'v'));
  write(home / "not.txt", std::string(1234, 'n'));
  const std::int64_t volume = d.add_volume(home.string());
  ASSERT_EQ(d.scan(volume)["cancelled"], false);
  write(home / "after the scan.txt", "new");  // on disk, not in the index
  const fs::path unindexed = fs::path(d.tmp.path()) / "elsewhere";
  write(unindexed / "x.bin", std::string(99, 'x'));
  d.add_volume(unindexed.string());  // registered, never scanned

  struct Case {
    const char* name;
    fs::path path;
    json index_bytes;
  };
  const Case cases[] = {
      {"a folder: its total", tour, 3 * 160 * 1024},
      {"a folder inside it", tour / "c", 160 * 1024},
      {"a file: its size", home / "not.txt", 1234},
      {"a name the index does not have", home / "after the scan.txt", nullptr},
      {"a volume without an index", unindexed / "x.bin", nullptr},
      {"a path written with a dot and a double slash", home / "Videolar" / "." / "İstanbul Boğaz turu//c", 160 * 1024},
  };
  json actions = json::array();
  for (const auto& c : cases) actions.push_back({{"kind", "trash"}, {"path", c.path.string()}, {"bytes", 0}});
  actions.push_back({{"kind", "move"}, {"from", (home / "not.txt").string()}, {"to", (tour / "not.txt").string()}});
  const std::string id = d.ok("draft_create", {{"actions", actions}})["id"];

  const json got = d.ok("draft_get", {{"id", id}});
  ASSERT_EQ(got["actions"].size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& a = got["actions"][i];
    EXPECT_EQ(a["bytes"], 0) << "the draft keeps its own figure";
    ASSERT_TRUE(a.contains("index_bytes"));
    EXPECT_EQ(a["index_bytes"], cases[i].index_bytes);
  }
  EXPECT_FALSE(got["actions"].back().contains("index_bytes"));
}
