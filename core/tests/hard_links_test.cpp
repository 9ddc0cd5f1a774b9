// Backup snapshots as backup tools make them, on a real disk: each snapshot a whole tree whose files
// unchanged since the snapshot before are hard links to it. Which name carries a file's bytes must not
// depend on which walker got there first, and must follow the file when a carrying name goes to the
// real Trash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/apply/index_sync.hpp"
#include "core/apply/trash.hpp"
#include "core/db/db.hpp"
#include "core/scan/walker.hpp"
#include "db_test_support.hpp"
#include "scan_tree.hpp"
#include "throwaway_home.hpp"

namespace fs = std::filesystem;
using core::Db;
using core::scan::ScanOptions;

namespace {

constexpr std::int64_t kVolume = 1;

// Five daily snapshots of one home folder. Each day a few files change (new content, so a new file) and
// the rest are hard links to the day before; "son" (after "snap" in name order) holds links to the last
// day, and one folder holds two names of one file.
struct Snapshots {
  scan_test::TempDir t;
  static constexpr const char* days[] = {"2026-12-01", "2026-12-02", "2026-12-03", "2026-12-04", "2026-12-05"};
  std::vector<std::string> files = {"notes.txt",         "docs/report.odt",       "docs/old/2019.pdf",
                                    "docs/old/2020.pdf", "photos/a/1.jpg",        "photos/a/2.jpg",
                                    "photos/b/3.jpg",    "music/x/y/z/song.flac", "big.iso"};

  Snapshots() {
    std::uint64_t size = 1000;
    for (std::size_t d = 0; d < std::size(days); ++d) {
      const std::string day = std::string("snap/") + days[d];
      for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string rel = day + "/" + files[i];
        // Day 0 writes everything; later days change the file whose turn it is, link the rest.
        if (d == 0 || i % std::size(days) == d) {
          t.file(rel, size += 1111);
        } else {
          fs::create_directories((t / rel).parent_path());
          fs::create_hard_link(t / (std::string("snap/") + days[d - 1] + "/" + files[i]), t / rel);
        }
      }
    }
    for (const auto& f : files) {
      fs::create_directories((t / ("son/" + f)).parent_path());
      fs::create_hard_link(t / (std::string("snap/") + days[4] + "/" + f), t / ("son/" + f));
    }
    fs::create_hard_link(t / "son/big.iso", t / "son/big-copy.iso");
  }
  std::string root() const { return t.path().string(); }
};

std::vector<std::string> parts(const std::string& rel) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    out.push_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// What du counts walking the tree depth first with each folder's names sorted: every file once, under
// the first of its names met. Folder totals by relative path, and which names carry.
struct Expected {
  std::map<std::string, std::int64_t> totals;
  std::set<std::string> carriers;
};

void walk_like_du(const fs::path& root, Expected& out) {
  std::map<std::pair<dev_t, ino_t>, std::pair<std::vector<std::string>, std::string>> first;  // by parts
  std::map<std::pair<dev_t, ino_t>, std::int64_t> size_of;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      out.totals.emplace(rel, 0);
      continue;
    }
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    const auto p = parts(rel);
    auto it = first.find(id);
    if (it == first.end() || p < it->second.first) first[id] = {p, rel};
    size_of[id] = st.st_size;
  }
  for (const auto& [id, f] : first) {
    out.carriers.insert(f.second);
    std::string dir = f.second;
    while (dir.find('/') != std::string::npos) {
      dir.resize(dir.rfind('/'));
      out.totals[dir] += size_of[id];
    }
  }
}

Expected du_of(const fs::path& root) {
  Expected e;
  walk_like_du(root, e);
  return e;
}

// What the index holds: every folder's total and the files whose bytes count, by relative path.
Expected read_index(Db& db) {
  auto st = db.prepare(
      "SELECT n.id, n.parent_id, n.name, n.is_dir, a.total_size, "
      "(n.is_dir = 0 AND NOT (IFNULL(n.nlink, 0) > 1 AND n.inode IS NULL)) FROM nodes n "
      "LEFT JOIN dir_aggregates a ON a.node_id = n.id WHERE n.volume_id = 1 ORDER BY n.id");
  EXPECT_TRUE(st.has_value());
  std::map<std::int64_t, std::string> path_of;
  Expected out;
  while (*st->step()) {
    const std::string name = st->col_text(2);
    const std::string path = st->col_null(1) ? name : path_of.at(st->col_i64(1)) + "/" + name;
    path_of[st->col_i64(0)] = path;
    if (st->col_i64(3) == 1) out.totals[path] = st->col_null(4) ? -1 : st->col_i64(4);
    if (st->col_i64(5) == 1) out.carriers.insert(path);
  }
  return out;
}

void scan_into(Db& db, const std::string& root, std::uint64_t workers, std::uint64_t batch,
               const core::scan::detail::Hooks& hooks = {}) {
  ASSERT_TRUE(db.upsert_volume_row(kVolume, root, std::nullopt, std::nullopt));
  ScanOptions o = ScanOptions::make(root);
  o.worker_count = workers;
  o.batch_size = batch;
  testing::internal::CaptureStderr();
  auto r = core::scan::detail::scan_volume(db, kVolume, o, {}, {}, {}, hooks);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_FALSE(r->cancelled);
}

Expected fresh_scan(const std::string& root) {
  dbtest::TempDir dir;
  Db db = dbtest::fresh_db(fs::path(dir.path()) / "fresh.db");
  scan_into(db, root, 4, 1000);
  return read_index(db);
}

void expect_same(const Expected& got, const Expected& want) {
  EXPECT_EQ(got.totals, want.totals);
  EXPECT_EQ(got.carriers, want.carriers);
}

}  // namespace

// Eight scans of one unchanged tree, with one to sixteen walkers, batches of a few nodes or many, and
// the first day's folders held back so later names are stored first: every scan gives every folder the
// same total, the one du gives walking in name order, both as summed during the walk and as rolled up
// again from the file.
TEST(HardLinkedSnapshots, EveryScanSplitsTheTotalsTheSameWay) {
  Snapshots s;
  const Expected want = du_of(s.t.path());
  // The first day carries what it shares with the others; each later day only what changed that day.
  ASSERT_EQ(want.totals.at("snap/2026-12-01"), 9 * 1000 + 1111 * 45);
  ASSERT_EQ(want.totals.at("son"), 0);

  // Days held back until the later ones are listed: their names arrive first and are stored before
  // the first day's, which must then take the bytes over.
  core::scan::detail::Hooks hold_first_day;
  hold_first_day.before_list = [](const std::string& path) {
    if (path.find("2026-12-01") != std::string::npos || path.find("2026-12-02") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  struct Run {
    std::uint64_t workers, batch;
    bool hold;
  } runs[] = {{1, 1000, false}, {2, 3, false},   {4, 1, false}, {8, 7, false},
              {16, 2, false},   {4, 1000, true}, {8, 1, true},  {3, 5, true}};
  for (const auto& r : runs) {
    SCOPED_TRACE(testing::Message() << r.workers << " walkers, batches of " << r.batch << (r.hold ? ", held" : ""));
    dbtest::TempDir dir;
    Db db = dbtest::fresh_db(fs::path(dir.path()) / "index.db");
    scan_into(db, s.root(), r.workers, r.batch, r.hold ? hold_first_day : core::scan::detail::Hooks{});
    expect_same(read_index(db), want);
    ASSERT_TRUE(db.recompute_aggregates(kVolume));
    expect_same(read_index(db), want);
  }
}

// One name after another goes to the real Trash; after each, every folder's total and every carrying
// name equal those of a fresh scan of what is left: the bytes of a file whose carrying name went are
// carried by the first name left.
TEST(HardLinkedSnapshots, AfterATrashTheTotalsAreAFreshScans) {
  Snapshots s;
  dbtest::TempDir dir;
  Db db = dbtest::fresh_db(fs::path(dir.path()) / "index.db");
  scan_into(db, s.root(), 8, 3);
  expect_same(read_index(db), fresh_scan(s.root()));
  const char* trashed[] = {
      "snap/2026-12-01/big.iso",    // a carrier: the next day's name takes it over
      "snap/2026-12-03/docs",       // a folder holding one carrier (2019.pdf, new that day) and other names
      "snap/2026-12-01",            // the first day whole: each file it carried passes to the second
      "snap/2026-12-05/notes.txt",  // a name that carries nothing: nothing changes
      "snap/2026-12-04/big.iso",    // the new big.iso passes to the last day's name
      "snap/2026-12-05",            // and then to son/big-copy.iso, before son/big.iso in name order
      "snap/2026-12-02",            // the day that carried most by then
  };
  for (const char* rel : trashed) {
    SCOPED_TRACE(rel);
    const std::string path = s.root() + "/" + rel;
    ASSERT_TRUE(core::apply::trash_path(path));
    ASSERT_FALSE(fs::exists(fs::symlink_status(path)));
    ASSERT_TRUE(core::apply::sync_index_after_trash(db, path));
    expect_same(read_index(db), fresh_scan(s.root()));
    auto top = db.indexed_tree_bytes(kVolume);
    ASSERT_TRUE(top.has_value());
    const Expected du = du_of(s.t.path());
    EXPECT_EQ(top->value_or(0), static_cast<std::uint64_t>(du.totals.at("snap") + du.totals.at("son")));
  }
}

// A folder's listing says which names are carried elsewhere, and the names it counts add up to the
// folder's total.
TEST(HardLinkedSnapshots, AListingAddsUpToItsFolder) {
  Snapshots s;
  dbtest::TempDir dir;
  Db db = dbtest::fresh_db(fs::path(dir.path()) / "index.db");
  scan_into(db, s.root(), 4, 1000);
  const Expected want = du_of(s.t.path());
  for (const char* folder : {"son", "snap/2026-12-03", "snap/2026-12-03/docs/old", "snap/2026-12-01/docs"}) {
    SCOPED_TRACE(folder);
    std::optional<std::int64_t> id;
    for (const auto& name : parts(folder)) {
      auto rows = db.get_children(kVolume, id);
      ASSERT_TRUE(rows.has_value());
      auto it = std::find_if(rows->begin(), rows->end(), [&](const core::ChildRow& r) { return r.name == name; });
      ASSERT_NE(it, rows->end());
      id = it->id;
    }
    auto listing = db.list_folder(kVolume, id);
    ASSERT_TRUE(listing.has_value());
    std::int64_t counted = 0;
    for (const auto& r : listing->rows) {
      EXPECT_EQ(r.counted_elsewhere, !r.is_dir && !want.carriers.contains(r.path)) << r.path;
      if (!r.counted_elsewhere) counted += r.size;
    }
    EXPECT_EQ(counted, listing->size.value_or(-1));
    EXPECT_EQ(listing->size.value_or(-1), want.totals.at(folder));
  }
  // A search says it too.
  auto found = db.search_nodes(kVolume, "big", std::nullopt, 500);
  ASSERT_TRUE(found.has_value());
  std::size_t carried = 0;
  for (const auto& r : *found) {
    EXPECT_EQ(r.counted_elsewhere, !want.carriers.contains(r.path)) << r.path;
    carried += r.counted_elsewhere ? 0 : 1;
  }
  EXPECT_EQ(carried, 2u);  // the first day's big.iso and the fourth day's new one
}

// Snapshots made by `cp -al` of a tree whose files all have one size and one time (as restored,
// extracted or checked-out trees have them): trashing the first snapshot passes each of its files'
// bytes to the second. The work that takes (rows and paths read) follows what was trashed: twice the
// files, about twice the work, not four times. And the totals are a fresh scan's.
TEST(HardLinkedSnapshots, PassingCarriersOnFollowsWhatWasTrashed) {
  auto trash_first_snapshot = [](int files) {
    scan_test::TempDir t;
    for (int i = 0; i < files; ++i) t.file("snap/a/d" + std::to_string(i % 20) + "/f" + std::to_string(i), 100);
    const auto when = fs::last_write_time(t / "snap/a/d0/f0");
    for (int i = 0; i < files; ++i)
      fs::last_write_time(t / ("snap/a/d" + std::to_string(i % 20) + "/f" + std::to_string(i)), when);
    for (const char* copy : {"snap/b", "snap/c"}) {
      for (const auto& e : fs::recursive_directory_iterator(t / "snap/a")) {
        const fs::path to = t / copy / fs::relative(e.path(), t / "snap/a");
        if (e.is_directory()) {
          fs::create_directories(to);
        } else {
          fs::create_directories(to.parent_path());
          fs::create_hard_link(e.path(), to);
        }
      }
    }
    const std::string root = t.path().string();
    dbtest::TempDir dir;
    Db db = dbtest::fresh_db(fs::path(dir.path()) / "index.db");
    scan_into(db, root, 4, 1000);
    const std::string path = root + "/snap/a";
    EXPECT_TRUE(core::apply::trash_path(path));
    core::apply::CarrierWork work;
    core::apply::count_carrier_work(&work);
    EXPECT_TRUE(core::apply::sync_index_after_trash(db, path));
    core::apply::count_carrier_work(nullptr);
    expect_same(read_index(db), fresh_scan(root));
    return work;
  };
  const auto small = trash_first_snapshot(300);
  const auto large = trash_first_snapshot(600);
  ASSERT_GT(small.rows, 0u);
  ASSERT_GT(small.paths, 0u);
  const double rows = static_cast<double>(large.rows) / static_cast<double>(small.rows);
  const double paths = static_cast<double>(large.paths) / static_cast<double>(small.paths);
  EXPECT_GT(rows, 1.5);
  EXPECT_LT(rows, 2.5);
  EXPECT_GT(paths, 1.5);
  EXPECT_LT(paths, 2.5);
  // Each name of the two snapshots left is read once; the folders' rows once each.
  EXPECT_EQ(small.paths, 600u);
}

int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
