// A move, a rename or a new folder applied on a real disk, followed in a real index: afterwards the
// index reads exactly what a new scan (and a new hash run) of the changed tree reads, node for node,
// folder listing for folder listing, duplicate group for duplicate group. Where the index cannot tell
// what a scan would find, it is left as it was and the volume is marked for a rescan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/apply/fs_ops.hpp"
#include "core/apply/index_follow.hpp"
#include "core/db/db.hpp"
#include "core/hash/groups.hpp"
#include "core/hash/run.hpp"
#include "core/scan/walker.hpp"
#include "db_test_support.hpp"
#include "scan_tree.hpp"
#include "throwaway_home.hpp"

namespace fs = std::filesystem;
using core::Db;

namespace {

constexpr std::int64_t kVolume = 1;
constexpr const char* kScanned = "2026-12-01 10:00:00";

void scan_into(Db& db, const std::string& root) {
  ASSERT_TRUE(db.upsert_volume_row(kVolume, root, std::nullopt, std::nullopt));
  core::scan::ScanOptions o = core::scan::ScanOptions::make(root);
  o.include_hidden = false;
  testing::internal::CaptureStderr();
  auto r = core::scan::scan_volume(db, kVolume, o, {}, {}, {});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_FALSE(r->cancelled);
  auto hashed = core::hash::hash_volume(db, kVolume, root, 0, core::CancelFlag{}, nullptr);
  ASSERT_TRUE(hashed.has_value()) << hashed.error().text();
  ASSERT_TRUE(db.exec(std::string("UPDATE volumes SET last_scan_at = '") + kScanned + "'"));
}

// Everything a screen or a tool reads of the index, without the ids a new scan hands out anew: each
// node by path (kind, size, inode kept by the name that carries a hard-linked file, depth, path hash,
// folder totals), each folder's listing, each duplicate group with its files.
struct Reading {
  std::map<std::string, std::string> nodes;
  std::map<std::string, std::string> listings;
  std::set<std::string> groups;
  bool operator==(const Reading&) const = default;
};

void PrintTo(const Reading& r, std::ostream* os) {
  for (const auto& [k, v] : r.nodes) *os << "\n  node " << k << ": " << v;
  for (const auto& [k, v] : r.listings) *os << "\n  list " << k << ": " << v;
  for (const auto& g : r.groups) *os << "\n  group " << g;
}

std::string opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

Reading read_index(Db& db) {
  Reading out;
  auto st = db.prepare(
      "SELECT n.id, n.parent_id, n.name, n.is_dir, n.size_logical, n.inode, n.nlink, n.depth, n.path_hash, "
      "a.total_size, a.file_count, a.dir_count FROM nodes n LEFT JOIN dir_aggregates a ON a.node_id = n.id "
      "WHERE n.volume_id = 1 ORDER BY n.depth, n.id");
  EXPECT_TRUE(st.has_value());
  std::map<std::int64_t, std::string> path_of;
  std::vector<std::pair<std::int64_t, std::string>> dirs = {{-1, ""}};
  auto o = [&](int c) { return st->col_null(c) ? std::string("-") : std::to_string(st->col_i64(c)); };
  while (*st->step()) {
    const std::string name = st->col_text(2);
    const std::string path = st->col_null(1) ? name : path_of.at(st->col_i64(1)) + "/" + name;
    path_of[st->col_i64(0)] = path;
    out.nodes[path] = (st->col_i64(3) ? "dir" : "file") + std::string(" size=") + o(4) + " inode=" + o(5) +
                      " nlink=" + o(6) + " depth=" + o(7) + " hash=" + o(8) + " total=" + o(9) + " files=" + o(10) +
                      " dirs=" + o(11);
    if (st->col_i64(3)) dirs.push_back({st->col_i64(0), path});
  }
  for (const auto& [id, path] : dirs) {
    auto folder = db.list_folder(kVolume, id < 0 ? std::nullopt : std::optional(id));
    EXPECT_TRUE(folder.has_value()) << path;
    if (!folder) continue;
    std::string text = "entries=" + std::to_string(folder->entries) + " size=" + opt(folder->size);
    for (const auto& r : folder->rows)
      text += " | " + r.path + (r.is_dir ? "/" : "") + " " + std::to_string(r.size) + " files=" + opt(r.file_count) +
              (r.counted_elsewhere ? " elsewhere" : "");
    out.listings[path] = text;
  }
  auto groups = core::hash::list_dup_groups(db, kVolume);
  EXPECT_TRUE(groups.has_value());
  for (const auto& g : *groups) {
    std::set<std::string> files;
    EXPECT_TRUE(core::hash::each_dup_group_file(db, g.id, [&](const core::hash::DupFile& f) -> core::Status {
      files.insert(f.path + " " + std::to_string(f.size));
      return {};
    }));
    std::string text = std::to_string(g.size) + " " + g.hash + " x" + std::to_string(g.file_count) + " reclaim " +
                       std::to_string(g.reclaimable);
    for (const auto& f : files) text += " | " + f;
    out.groups.insert(text);
  }
  return out;
}

Reading fresh_reading(const std::string& root) {
  dbtest::TempDir dir;
  Db db = dbtest::fresh_db(fs::path(dir.path()) / "fresh.db");
  scan_into(db, root);
  return read_index(db);
}

// A home folder: photos in two years, documents, a film with a copy, a file with three names (hard
// links: "arşiv/kayıt.wav" carries it, being first in walk order), and a deep folder.
struct Home {
  scan_test::TempDir t;
  Db db;
  std::string root = t.path().string();

  Home() : db(dbtest::fresh_db(t.path().parent_path() / (t.path().filename().string() + ".db"))) {
    t.file("A/büyük.mkv", 3 * 1000 * 1000 + 17);
    t.file("A/not.txt", 1200);
    t.file("B/küçük.txt", 195);
    t.file("B/kopya/büyük-kopya.mkv", 3 * 1000 * 1000 + 17);
    for (int i = 0; i < 5; ++i) t.file("Fotoğraflar/2024/IMG_" + std::to_string(i) + ".jpg", 4096 + i);
    t.file("Fotoğraflar/2025/yaz/deniz.jpg", 9000);
    t.file("arşiv/kayıt.wav", 50000);
    fs::create_directories(t / "yedek/ses");
    fs::create_hard_link(t / "arşiv/kayıt.wav", t / "yedek/ses/kayıt.wav");
    fs::create_hard_link(t / "arşiv/kayıt.wav", t / "yedek/kayıt-2.wav");
    t.dir("boş");
    scan_into(db, root);
  }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
};

core::apply::IndexFollower follower(Db& index, std::vector<bool>& answers) {
  return [&index, &answers](const core::Volume&, const core::apply::DiskChange& c) {
    auto r = c.from.empty() ? core::apply::follow_mkdir(index, c.to) : core::apply::follow_move(index, c.from, c.to);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    answers.push_back(r && *r);
    return r && *r;
  };
}

std::optional<std::string> last_scan(Db& db) {
  auto v = db.get_volume(kVolume);
  EXPECT_TRUE(v.has_value());
  return v ? v->last_scan_at : std::nullopt;
}

struct Step {
  enum Kind { Move, Mkdir } kind;
  std::string from, to;  // relative; a mkdir names only `to`
};

core::Status run(Home& h, const Step& s, const core::apply::IndexFollower& follow) {
  if (s.kind == Step::Mkdir) return core::apply::apply_mkdir(h.db, h.at(s.to), {}, follow);
  return core::apply::apply_rename_or_move(h.db, h.at(s.from), h.at(s.to), {}, follow);
}

}  // namespace

// Each case on a home of its own: the steps are applied through the apply's own disk steps, the index
// follows each, and then reads as a new scan and hash run of the changed tree read, with the last
// scan's date kept.
TEST(IndexFollow, EachChangeLeavesTheIndexAsANewScanReadsIt) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"a 3 MB file moved from A to B", {{Step::Move, "A/büyük.mkv", "B/büyük.mkv"}}},
      {"a file renamed in its folder", {{Step::Move, "A/not.txt", "A/notlar.txt"}}},
      {"a file moved across subfolders, deeper",
       {{Step::Move, "Fotoğraflar/2025/yaz/deniz.jpg", "Fotoğraflar/2024/seçilmiş/deniz.jpg"}}},
      {"a file moved to the top", {{Step::Move, "B/kopya/büyük-kopya.mkv", "büyük-kopya.mkv"}}},
      {"a folder with a subtree renamed", {{Step::Move, "Fotoğraflar", "Resimler"}}},
      {"a folder with a subtree moved under another, into folders made on the way",
       {{Step::Move, "Fotoğraflar/2025", "arşiv/eski/yıllar/2025"}}},
      {"a folder moved up to the top", {{Step::Move, "Fotoğraflar/2025/yaz", "yaz"}}},
      {"new folders, nested and on their own",
       {{Step::Mkdir, "", "Yeni"}, {Step::Mkdir, "", "A/alt/daha/derin"}, {Step::Mkdir, "", "boş"}}},
      {"a new folder and a file moved into it",
       {{Step::Mkdir, "", "Filmler"}, {Step::Move, "A/büyük.mkv", "Filmler/büyük.mkv"}}},
      {"the carrying name of a hard-linked file moved after its other names",
       {{Step::Move, "arşiv/kayıt.wav", "zz/kayıt.wav"}}},
      {"another name of a hard-linked file moved before the carrying one",
       {{Step::Move, "yedek/kayıt-2.wav", "0/kayıt.wav"}}},
      {"a folder holding the carrying name moved after the others", {{Step::Move, "arşiv", "zarşiv"}}},
      {"the copy of a duplicate renamed", {{Step::Move, "B/kopya", "B/kopyalar"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    std::vector<bool> answers;
    for (const auto& s : c.steps) ASSERT_TRUE(run(h, s, follower(h.db, answers))) << s.from << " → " << s.to;
    EXPECT_EQ(answers, std::vector<bool>(c.steps.size(), true));
    EXPECT_EQ(read_index(h.db), fresh_reading(h.root));
    EXPECT_EQ(last_scan(h.db), kScanned) << "the index is true: the last scan's date stays";
  }
}

// The moved file keeps its node, so its digest and its place in the duplicate group go with it.
TEST(IndexFollow, AMovedFileKeepsItsDigestAndGroup) {
  Home h;
  auto id_of = [&](const std::string& sql) { return dbtest::count(h.db, sql); };
  const std::int64_t node = id_of("SELECT id FROM nodes WHERE name = 'büyük-kopya.mkv'");
  const std::int64_t digests = id_of("SELECT COUNT(*) FROM file_hashes");
  std::vector<bool> answers;
  ASSERT_TRUE(run(h, {Step::Move, "B/kopya/büyük-kopya.mkv", "A/büyük-kopya.mkv"}, follower(h.db, answers)));
  EXPECT_EQ(id_of("SELECT id FROM nodes WHERE name = 'büyük-kopya.mkv'"), node);
  EXPECT_EQ(id_of("SELECT COUNT(*) FROM file_hashes"), digests);
  EXPECT_EQ(id_of("SELECT COUNT(*) FROM file_hashes WHERE node_id = " + std::to_string(node)), 1);
}

// Where a scan's reading cannot be known from the index, it is left as it was and the volume is
// marked: its last scan's date goes, which the screens show as sizes from before the change.
TEST(IndexFollow, WhatTheIndexCannotTellLeavesItAndMarksTheVolume) {
  struct Case {
    const char* what;
    std::function<void(Home&)> before;  // after the scan, before the step
    Step step;
  } cases[] = {
      {"a hidden destination, which a scan may leave out", {}, {Step::Move, "A/not.txt", "A/.not.txt"}},
      {"a hidden new folder", {}, {Step::Mkdir, "", ".gizli/alt"}},
      {"a file the index never saw",
       [](Home& h) { h.t.file("A/yeni.bin", 700); },
       {Step::Move, "A/yeni.bin", "B/yeni.bin"}},
      {"a destination folder holding files the index never saw",
       [](Home& h) { h.t.file("C/orada.txt", 10); },
       {Step::Move, "A/not.txt", "C/not.txt"}},
      {"a folder made where files the index never saw already are",
       [](Home& h) { h.t.file("D/orada.txt", 10); },
       {Step::Mkdir, "", "D"}},
      {"a destination the index still holds",
       [](Home& h) { fs::remove(h.t / "B/küçük.txt"); },
       {Step::Move, "A/not.txt", "B/küçük.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    if (c.before) c.before(h);
    const Reading before = read_index(h.db);
    std::vector<bool> answers;
    ASSERT_TRUE(run(h, c.step, follower(h.db, answers)));
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(read_index(h.db), before) << "nothing half followed";
    EXPECT_EQ(last_scan(h.db), std::nullopt);
  }
}

// The engine's follow-ups called directly: a path of another volume, or a move the disk does not show,
// change nothing.
TEST(IndexFollow, AMoveTheDiskDoesNotShowOrAnotherVolumeIsNotFollowed) {
  Home h;
  scan_test::TempDir elsewhere;
  elsewhere.file("x.txt", 5);
  const Reading before = read_index(h.db);
  struct Case {
    std::string from, to;
  } cases[] = {
      {h.at("A/not.txt"), h.at("B/not.txt")},               // not moved: the source is still there
      {h.at("A/gone.txt"), h.at("B/gone.txt")},             // neither there
      {(elsewhere / "x.txt").string(), h.at("B/x.txt")},    // from another folder
      {h.at("A/not.txt"), (elsewhere / "x.txt").string()},  // to another folder
  };
  for (const auto& c : cases) {
    auto r = core::apply::follow_move(h.db, c.from, c.to);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(*r) << c.from << " → " << c.to;
  }
  auto r = core::apply::follow_mkdir(h.db, (elsewhere / "y").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_index(h.db), before);
}

int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
