// The scan pipeline on real trees and real index files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/nodes.hpp"
#include "core/scan/estimate.hpp"
#include "core/scan/scan_texts.hpp"
#include "core/scan/walker.hpp"
#include "db_test_support.hpp"
#include "scan_tree.hpp"

using core::CancelFlag;
using core::Db;
using core::PauseFlag;
using core::scan::ScanOptions;
using core::scan::ScanProgress;
using core::scan::ScanStats;
using scan_test::TempDir;
namespace scan = core::scan;

namespace {

// The SQL in the helpers and tests writes this id as a literal 1, so the two have to change
// together.
constexpr std::int64_t kVolume = 1;

// A fresh index file next to (not inside) the scanned tree.
struct Index {
  // Declared before db because the constructor opens the database inside this directory; members
  // are initialised in declaration order.
  TempDir dir;
  Db db;
  explicit Index(const std::filesystem::path& root) : db(open(dir.path() / "index.db", root)) {}
  // Prepares the file as a scan expects it: migrated, and with a row for the volume, since the
  // flag and the stamp read below live in that row. It uses EXPECT because the ASSERT macros
  // cannot be used in a function that returns a value.
  static Db open(const std::filesystem::path& file, const std::filesystem::path& root) {
    auto db = Db::open(file);
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(db->migrate().has_value());
    EXPECT_TRUE(db->upsert_volume_row(kVolume, root.string(), std::nullopt, std::nullopt).has_value());
    return std::move(*db);
  }
  // On a failed query this records the failure and returns -1, a value that neither of the two
  // flag helpers below takes for true.
  std::int64_t scalar(const std::string& sql) {
    auto v = db.query_i64(sql);
    EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().text());
    return v.value_or(-1);
  }
  bool aggregates_valid() { return scalar("SELECT aggregates_valid FROM volumes WHERE id = 1") == 1; }
  bool stamped() { return scalar("SELECT last_scan_at IS NOT NULL FROM volumes WHERE id = 1") == 1; }
};

using dbtest::schema_text;

// The schema every scan must leave as it found it.
std::string fresh_schema() { return dbtest::fresh_schema_text(); }

// The three optional totals stay empty for a file, and for a folder that has no dir_aggregates
// row, so a missing roll-up can be told from one that is zero.
struct Node {
  std::int64_t id;
  std::optional<std::int64_t> parent;
  std::string path;
  bool is_dir;
  std::int64_t size;
  std::int64_t depth;
  std::int64_t path_hash;
  std::optional<std::int64_t> total, files, dirs;
};

// Every node of the volume keyed by relative path, rebuilt from the parent ids.
std::map<std::string, Node> load_nodes(Db& db) {
  // The left join keeps nodes that have no aggregates. Ordering by id brings a parent before its
  // children, because a child can only be stored once its parent's id is known.
  auto st = db.prepare(
      "SELECT n.id, n.parent_id, n.name, n.is_dir, n.size_logical, n.depth, n.path_hash, a.total_size, "
      "a.file_count, a.dir_count FROM nodes n LEFT JOIN dir_aggregates a ON a.node_id = n.id "
      "WHERE n.volume_id = 1 ORDER BY n.id");
  EXPECT_TRUE(st.has_value());
  std::map<std::int64_t, std::string> path_of;
  std::map<std::string, Node> out;
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row.has_value());
    // EXPECT does not leave the function, so this line ends the loop both on a failed step and
    // after the last row.
    if (!row || !*row) break;
    Node n;
    n.id = st->col_i64(0);
    if (!st->col_null(1)) n.parent = st->col_i64(1);
    const std::string name = st->col_text(2);
    // Paths are built from the parent's finished path: parent "a/b" and name "c" give "a/b/c".
    // Top-level nodes have no parent and get no leading slash. If a parent had not been seen yet,
    // at() would throw.
    n.path = n.parent ? path_of.at(*n.parent) + "/" + name : name;
    path_of[n.id] = n.path;
    n.is_dir = st->col_i64(3) != 0;
    n.size = st->col_i64(4);
    n.depth = st->col_i64(5);
    n.path_hash = st->col_i64(6);
    // The three totals come from the same joined row, so testing the first for NULL is enough for
    // all of them.
    if (!st->col_null(7)) {
      n.total = st->col_i64(7);
      n.files = st->col_i64(8);
      n.dirs = st->col_i64(9);
    }
    out[n.path] = n;
  }
  return out;
}

struct Scan {
  // Starts as an error so that a Scan which was never filled in cannot pass for a successful one.
  core::Result<ScanStats> result = std::unexpected(core::Error::other("not run"));
  std::vector<ScanProgress> reports;
  std::string err_output;

  // Runs of "walking" are folded into one entry, since their number depends on batches and timing.
  // Other phases are kept even when repeated: walking, walking, done, done becomes walking, done,
  // done, so a second "done" would show up in a comparison.
  std::vector<std::string> phases() const {
    std::vector<std::string> p;
    for (const auto& r : reports)
      if (p.empty() || p.back() != r.phase || r.phase != "walking") p.push_back(r.phase);
    return p;
  }
  // Needs at least one report; calling back() on an empty vector is undefined.
  const ScanProgress& last() const { return reports.back(); }
};

// Runs one scan to its end and gathers the result, the progress reports and whatever was written
// to stderr. The also callback runs inside the progress callback, after the report has been
// stored, which lets a test cancel at a chosen moment of the scan.
Scan run_scan(Db& db, const ScanOptions& o, const CancelFlag& cancel = {}, const std::optional<PauseFlag>& pause = {},
              const scan::detail::Hooks& hooks = {}, std::function<void(const ScanProgress&)> also = {}) {
  Scan s;
  // GoogleTest allows one stderr capture at a time, so run_scan must not be called from within
  // another run_scan.
  testing::internal::CaptureStderr();
  s.result = scan::detail::scan_volume(
      db, kVolume, o, cancel, pause,
      [&](const ScanProgress& p) {
        // These scans report counts without a percentage, and the check applies to every report in
        // every test that goes through here.
        EXPECT_FALSE(p.pct.has_value());
        s.reports.push_back(p);
        if (also) also(p);
      },
      hooks);
  s.err_output = testing::internal::GetCapturedStderr();
  return s;
}

// What `find` reports for the tree: (type, size) by relative path.
std::map<std::string, std::pair<char, std::int64_t>> find_listing(const std::filesystem::path& root) {
  // The root itself is left out by -mindepth 1, as it has no node in the index either. Records end
  // in a NUL byte because a file name may hold spaces or newlines but never NUL.
  const std::string cmd = "find '" + root.string() + "' -mindepth 1 -printf '%y %s %P\\0'";
  FILE* f = ::popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  ::pclose(f);
  std::map<std::string, std::pair<char, std::int64_t>> out;
  size_t pos = 0;
  while (pos < all.size()) {
    const size_t end = all.find('\0', pos);
    const std::string rec = all.substr(pos, end - pos);
    pos = end + 1;
    // Only the first two spaces separate fields; the rest is the path. The record "f 4096 a b-3"
    // gives type f, size 4096 and path "a b-3".
    const size_t sp1 = rec.find(' '), sp2 = rec.find(' ', sp1 + 1);
    out[rec.substr(sp2 + 1)] = {rec[0], std::stoll(rec.substr(sp1 + 1, sp2 - sp1 - 1))};
  }
  return out;
}

// A deterministic tree with varied depth, fan-out, sizes (sparse) and Unicode names.
void generate_tree(const TempDir& t, int entries, unsigned seed) {
  const char* names[] = {"belge",  "Fotoğraflar", "müzik", "ÇALIŞMA", "notes",
                         "日本語", "été",         "İzmir", "a b",     "x.tar.gz"};
  // The empty string stands for the root, so the first entries have a parent to go into.
  std::vector<std::string> dirs = {""};
  unsigned s = seed;
  // A linear congruential generator whose unsigned overflow wraps by definition. The low bits of
  // such a generator repeat quickly, so the lowest eight are dropped before the remainders are
  // taken.
  auto next = [&] { return s = s * 1103515245u + 12345u, (s >> 8); };
  for (int i = 0; i < entries; ++i) {
    const std::string& parent = dirs[next() % dirs.size()];
    // Bounds the path length. A skipped entry is not replaced, so the tree may end up with fewer
    // entries than asked for.
    if (parent.size() > 150) continue;
    // The running number keeps names unique even when the same base name is drawn twice in one
    // folder.
    const std::string name = std::string(names[next() % 10]) + "-" + std::to_string(i);
    const std::string rel = parent.empty() ? name : parent + "/" + name;
    if (next() % 5 == 0) {
      t.dir(rel);
      // This may reallocate the vector and leave the parent reference dangling, so parent must not
      // be used after it.
      dirs.push_back(rel);
    } else {
      // The largest size, 3 GiB, does not fit a signed 32-bit integer and would expose a truncated
      // size or sum.
      const std::uint64_t sizes[] = {0, 1, 4095, 4096, 123456, 10ull << 20, 3ull << 30};
      t.file(rel, sizes[next() % 7] + next() % 3);
    }
  }
}

}  // namespace

TEST(ScanWalker, GeneratedTreeMatchesFindAndEstimate) {
  // Both rounds build the tree from the same seed, so one worker and four have to arrive at the
  // same index.
  for (std::uint64_t workers : {1, 4}) {
    TempDir t;
    generate_tree(t, 3000, 7);
    Index ix(t.path());
    ScanOptions o = ScanOptions::make(t.path());
    o.worker_count = workers;
    o.batch_size = 500;
    const Scan s = run_scan(ix.db, o);
    ASSERT_TRUE(s.result.has_value()) << s.result.error().text();
    const auto listing = find_listing(t.path());
    const auto nodes = load_nodes(ix.db);
    // Equal counts here, together with the lookup of each listed path below, show that both sides
    // hold the same set of paths.
    ASSERT_EQ(nodes.size(), listing.size());

    // Expected totals per directory from find's sizes.
    std::map<std::string, std::int64_t> total, files, dirs;
    std::uint64_t all_bytes = 0, file_count = 0, dir_count = 0;
    for (const auto& [path, ty] : listing) {
      ASSERT_TRUE(nodes.count(path)) << path;
      const Node& n = nodes.at(path);
      EXPECT_EQ(n.is_dir, ty.first == 'd') << path;
      // Depth is the number of slashes in the relative path: 0 at the top level and 2 for "a/b/c".
      EXPECT_EQ(n.depth, std::count(path.begin(), path.end(), '/')) << path;
      EXPECT_EQ(n.path_hash, core::db::path_hash(path)) << path;
      if (ty.first == 'd') {
        ++dir_count;
        // Gives an empty folder an entry of zero without resetting a sum that is already there.
        total.try_emplace(path, 0);
        files.try_emplace(path, 0);
        dirs.try_emplace(path, 0);
      } else {
        ++file_count;
        all_bytes += ty.second;
        EXPECT_EQ(n.size, ty.second) << path;
      }
      // Climbs through the ancestors. For "a/b/c" the slash at 3 gives "a/b", the one at 1 gives
      // "a", and the next search finds none. A folder's counts therefore cover everything beneath
      // it, not just its direct children.
      for (size_t p = path.rfind('/'); p != std::string::npos;
           p = p == 0 ? std::string::npos : path.rfind('/', p - 1)) {
        const std::string anc = path.substr(0, p);
        if (ty.first == 'd') {
          ++dirs[anc];
        } else {
          total[anc] += ty.second;
          ++files[anc];
        }
        if (p == 0) break;
      }
    }
    for (const auto& [path, n] : nodes) {
      if (!n.is_dir) continue;
      ASSERT_TRUE(n.total.has_value()) << path;
      EXPECT_EQ(*n.total, total[path]) << path;
      EXPECT_EQ(*n.files, files[path]) << path;
      EXPECT_EQ(*n.dirs, dirs[path]) << path;
      // A folder's own row has size 0; what it contains is found only in its aggregates.
      EXPECT_EQ(n.size, 0) << path;
    }
    const ScanStats& st = *s.result;
    EXPECT_EQ(st.files, file_count);
    EXPECT_EQ(st.dirs, dir_count);
    EXPECT_EQ(st.items, file_count + dir_count);
    EXPECT_EQ(st.bytes, all_bytes);
    EXPECT_EQ(st.errors, 0u);
    EXPECT_FALSE(st.cancelled);
    EXPECT_TRUE(ix.aggregates_valid());
    EXPECT_TRUE(ix.stamped());
    // The estimate reads the disk and the next check reads the index. Both must agree with the
    // bytes summed by the scan.
    EXPECT_EQ(core::scan::estimate_tree_bytes(o, {}, {}, {}), st.bytes);
    auto indexed = ix.db.indexed_tree_bytes(kVolume);
    ASSERT_TRUE(indexed.has_value());
    EXPECT_EQ(indexed->value_or(0), st.bytes);
    EXPECT_EQ(schema_text(ix.db), fresh_schema());
  }
}

TEST(ScanWalker, PhasesMessagesAndSuffix) {
  TempDir t;
  t.file("a.txt", 10);
  t.file("sub/b.txt", 20);
  t.file(".hidden/c", 30);
  t.file(".Trashes/d", 40);
  // The byte 0xFF is not valid in UTF-8, so this file becomes the one read error expected below.
  t.file(
      "bad\xff"
      "name",
      50);
  Index ix(t.path());
  ScanOptions o = ScanOptions::make(t.path());
  o.include_hidden = false;
  const Scan s = run_scan(ix.db, o);
  ASSERT_TRUE(s.result.has_value()) << s.result.error().text();
  // "clearing" comes first because clear_existing is on by default.
  EXPECT_EQ(s.phases(), (std::vector<std::string>{"clearing", "walking", "aggregating", "done"}));
  EXPECT_EQ(s.reports[0].message, core::scan::kClearingMessage);
  EXPECT_EQ(s.reports[1].message, core::scan::kWalkingMessage);
  EXPECT_EQ(s.reports[1].items, 0u);
  // The third report is the first with a count, and its text must quote the same number that its
  // items field carries.
  EXPECT_EQ(s.reports[2].message, std::to_string(s.reports[2].items) + " öğe");
  const auto& agg = s.reports[s.reports.size() - 2];
  EXPECT_EQ(agg.message, "recomputing directory aggregates");
  EXPECT_EQ(s.last().message, scan::scan_done_text(2, 1, " · 1 okuma hatası · 1 gizli atlandı"));
  EXPECT_EQ(s.last().items, 3u);
  EXPECT_EQ(s.last().bytes, 30u);
  // The items are a.txt, sub and sub/b.txt, with 10 + 20 = 30 bytes. The badly named file is the
  // error and .hidden the skipped hidden entry. .Trashes adds to no counter, because the skip list
  // applies before the hidden rule.
  const ScanStats want{3, 30, 1, 2, 1, 0, 1, false};
  EXPECT_EQ(*s.result, want);
  const auto nodes = load_nodes(ix.db);
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_FALSE(nodes.count(".hidden"));
  EXPECT_FALSE(nodes.count(".Trashes"));
}

TEST(ScanWalker, ErrorSuffix) {
  ScanStats s;
  EXPECT_EQ(scan::error_suffix(s), "");
  // Counters that are zero leave no text. The order is errors, links, hidden, even though the
  // links are set first here.
  s.symlinks_skipped = 3;
  EXPECT_EQ(scan::error_suffix(s), " · 3 symlink atlandı");
  s.errors = 2;
  s.hidden_skipped = 5;
  EXPECT_EQ(scan::error_suffix(s), " · 2 okuma hatası · 3 symlink atlandı · 5 gizli atlandı");
}

TEST(ScanWalker, EmptyRootIsDoneStampedAndValid) {
  TempDir t;
  Index ix(t.path());
  ScanOptions o = ScanOptions::make(t.path());
  o.clear_existing = false;
  const std::int64_t cache_before = ix.scalar("PRAGMA cache_size");
  const Scan s = run_scan(ix.db, o);
  EXPECT_EQ(ix.scalar("PRAGMA cache_size"), cache_before);  // the scan's larger cache is given back
  ASSERT_TRUE(s.result.has_value());
  EXPECT_EQ(s.phases(), (std::vector<std::string>{"walking", "aggregating", "done"}));
  EXPECT_EQ(s.last().message, scan::scan_done_text(0, 0, ""));
  // An empty root is a successful scan with zero counts, not an error, and the volume is stamped
  // and valid as after any whole scan.
  EXPECT_EQ(*s.result, ScanStats{});
  EXPECT_TRUE(ix.aggregates_valid());
  EXPECT_TRUE(ix.stamped());
}

TEST(ScanWalker, RootThatCannotBeListedIsAnError) {
  TempDir t;
  t.file("plain", 3);
  // The reasons are the system's texts for ENOENT (2) and ENOTDIR (20).
  struct Case {
    std::filesystem::path root;
    const char* reason;
  } cases[] = {{t / "missing", "No such file or directory (os error 2)"},
               {t / "plain", "Not a directory (os error 20)"}};
  for (const auto& c : cases) {
    Index ix(c.root);
    const Scan s = run_scan(ix.db, ScanOptions::make(c.root));
    ASSERT_FALSE(s.result.has_value()) << c.root;
    EXPECT_EQ(s.result.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(s.result.error().text(), "io: read_dir " + c.root.string() + ": " + c.reason);
    // The same reason goes to stderr exactly once, with a prefix of its own, besides being
    // returned as the error.
    EXPECT_EQ(s.err_output, "varnholme scan: read_dir " + c.root.string() + ": " + c.reason + "\n");
    for (const auto& r : s.reports) EXPECT_NE(r.phase, "done");
    // The failed scan leaves the volume unstamped and marked as incomplete, so it cannot be
    // mistaken for an empty folder.
    EXPECT_FALSE(ix.aggregates_valid());
    EXPECT_FALSE(ix.stamped());
  }
}

TEST(ScanWalker, CancelBeforeTheWalkStartsNoThread) {
  TempDir t;
  t.file("a", 1);
  Index ix(t.path());
  CancelFlag c;
  c.cancel();
  std::atomic<int> starts{0};
  scan::detail::Hooks hooks;
  // Counts the request and then allows it, so a count of zero at the end means that no thread was
  // even asked for.
  hooks.allow_thread_start = [&](std::size_t) { return ++starts, true; };
  const Scan s = run_scan(ix.db, ScanOptions::make(t.path()), c, {}, hooks);
  ASSERT_TRUE(s.result.has_value());
  // The old index is still cleared before the cancel is noticed, which is why the aggregates must
  // be left invalid.
  EXPECT_EQ(s.phases(), (std::vector<std::string>{"clearing", "walking", "cancelled"}));
  EXPECT_EQ(s.last().message, "cancelled before walk");
  ScanStats want;
  want.cancelled = true;
  EXPECT_EQ(*s.result, want);
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(ix.aggregates_valid());
}

TEST(ScanWalker, CancelMidWalkLeavesPartialIndexWithAggregatesInvalid) {
  TempDir t;
  // This makes 20 folders with 300 files each, 6000 files in all, far more than one batch holds.
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 300; ++f) t.file("d" + std::to_string(d) + "/f" + std::to_string(f), 1);
  Index ix(t.path());
  CancelFlag c;
  ScanOptions o = ScanOptions::make(t.path());
  o.worker_count = 2;
  // The first stored batch holds the 20 folders; cancel right then.
  const Scan s = run_scan(ix.db, o, c, {}, {}, [&](const ScanProgress& p) {
    // Reports that end this way carry an item count, unlike the opening "walking" message, so the
    // cancel comes only after something was stored.
    if (p.message.ends_with(" öğe")) c.cancel();
  });
  ASSERT_TRUE(s.result.has_value()) << s.result.error().text();
  EXPECT_TRUE(s.result->cancelled);
  EXPECT_LT(s.result->files, 6000u);
  EXPECT_EQ(s.last().phase, "cancelled");
  EXPECT_EQ(s.last().message, scan::scan_cancelled_text(s.result->files, ""));
  EXPECT_FALSE(ix.aggregates_valid());
  EXPECT_FALSE(ix.stamped());
  EXPECT_EQ(ix.scalar("SELECT COUNT(*) FROM dir_aggregates"), 0);
  // The result must count what is really in the table: rows already stored stay, and items that
  // were found but not stored are not counted.
  EXPECT_EQ(ix.scalar("SELECT COUNT(*) FROM nodes"), static_cast<std::int64_t>(s.result->items));
  EXPECT_EQ(schema_text(ix.db), fresh_schema());
}

TEST(ScanWalker, CancelWhilePausedEnds) {
  TempDir t;
  t.file("a/b", 1);
  Index ix(t.path());
  CancelFlag c;
  PauseFlag p;
  // Paused before the scan begins, so the walkers stop without listing anything and the item count
  // stays 0.
  p.pause();
  std::thread canceller([&] {
    // The delay makes it likely that the walkers are already waiting. If the cancel came earlier,
    // the expectations below would still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.cancel();  // no resume: walkers see it at their next wake
  });
  const Scan s = run_scan(ix.db, ScanOptions::make(t.path()), c, p);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a joinable thread ends the process.
  canceller.join();
  ASSERT_TRUE(s.result.has_value());
  EXPECT_TRUE(s.result->cancelled);
  EXPECT_EQ(s.result->items, 0u);
  EXPECT_FALSE(ix.aggregates_valid());
}

TEST(ScanWalker, PausedScanResumes) {
  TempDir t;
  t.file("a/b", 4);
  Index ix(t.path());
  PauseFlag p;
  p.pause();
  std::thread resumer([&] {
    // As in the previous test, the result does not depend on this delay: a resume that comes early
    // merely lets the scan run straight through.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.resume();
  });
  const Scan s = run_scan(ix.db, ScanOptions::make(t.path()), {}, p);
  resumer.join();
  ASSERT_TRUE(s.result.has_value());
  EXPECT_EQ(s.result->files, 1u);
  EXPECT_EQ(s.last().phase, "done");
}

TEST(ScanWalker, LargeDirectoryArrivesInChunksOfTheBatchSize) {
  TempDir t;
  for (int i = 0; i < 5000; ++i) t.file("f" + std::to_string(i));
  Index ix(t.path());
  std::mutex m;
  std::vector<std::pair<std::size_t, bool>> chunks;
  scan::detail::Hooks hooks;
  hooks.on_chunk = [&](std::size_t n, bool done) {
    // The lock keeps the list whole whichever thread calls the hook.
    std::lock_guard lock(m);
    chunks.emplace_back(n, done);
  };
  ScanOptions o = ScanOptions::make(t.path());
  o.batch_size = 1000;
  const Scan s = run_scan(ix.db, o, {}, {}, hooks);
  ASSERT_TRUE(s.result.has_value());
  // The 5000 files fill five chunks exactly, so the chunk that marks the end of the folder is
  // empty. There are no subfolders, hence no chunks from elsewhere.
  EXPECT_EQ(chunks, (std::vector<std::pair<std::size_t, bool>>{
                        {1000, false}, {1000, false}, {1000, false}, {1000, false}, {1000, false}, {0, true}}));
  EXPECT_EQ(s.result->files, 5000u);
}

TEST(ScanWalker, DatabaseFailureMidWalkEndsWithErrorAfterEveryWalker) {
  TempDir t;
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 200; ++f) t.file("d" + std::to_string(d) + "/f" + std::to_string(f), 1);
  t.file("d7/boom", 1);
  Index ix(t.path());
  // The trigger makes SQLite refuse a single row among some 8000, so the failure strikes while
  // walkers still have work in hand.
  ASSERT_TRUE(ix.db
                  .exec("CREATE TRIGGER fail_boom BEFORE INSERT ON nodes WHEN NEW.name = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;")
                  .has_value());
  scan::detail::Hooks hooks;
  // Sixteen is the largest worker count allowed. The scan has to return with the error at each
  // count, which it could not do if a walker stayed blocked.
  for (std::uint64_t workers : {1, 4, 16}) {
    ScanOptions o = ScanOptions::make(t.path());
    o.worker_count = workers;
    o.batch_size = 500;
    const Scan s = run_scan(ix.db, o, {}, {}, hooks);
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(s.result.error().kind, core::ErrorKind::Sqlite);
    EXPECT_NE(s.result.error().text().find("boom refused"), std::string::npos) << s.result.error().text();
    EXPECT_FALSE(ix.aggregates_valid());
    // The trigger is itself part of the schema, so it is dropped before the comparison and created
    // again for the next round.
    ASSERT_TRUE(ix.db.exec("DROP TRIGGER fail_boom").has_value());
    EXPECT_EQ(schema_text(ix.db), fresh_schema());
    ASSERT_TRUE(ix.db
                    .exec("CREATE TRIGGER fail_boom BEFORE INSERT ON nodes WHEN NEW.name = 'boom' "
                          "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;")
                    .has_value());
  }
}

TEST(ScanWalker, WalkerExceptionIsCountedAsAnError) {
  TempDir t;
  t.file("good/a", 1);
  t.file("bad/b", 2);
  t.file("bad/c/d", 3);
  Index ix(t.path());
  scan::detail::Hooks hooks;
  // The hook receives the full path of the folder about to be listed. Throwing here stands for an
  // unexpected failure inside a walker.
  hooks.before_list = [](const std::string& path) {
    if (path.ends_with("/bad")) throw std::runtime_error("injected");
  };
  const Scan s = run_scan(ix.db, ScanOptions::make(t.path()), {}, {}, hooks);
  ASSERT_TRUE(s.result.has_value()) << s.result.error().text();
  EXPECT_EQ(s.result->errors, 1u);
  // The folder "bad" was stored when its parent was listed, so two folders are counted, but b and
  // c below it are never seen.
  EXPECT_EQ(s.result->files, 1u);
  EXPECT_EQ(s.last().message, scan::scan_done_text(1, 2, " · 1 okuma hatası"));
  EXPECT_NE(s.err_output.find("injected"), std::string::npos);
}

TEST(ScanWalker, SubdirectoryThatCannotBeListedIsCounted) {
  TempDir t;
  t.file("keep/a", 1);
  t.file("gone/b", 2);
  Index ix(t.path());
  scan::detail::Hooks hooks;
  // The folder disappears between being found and being listed.
  hooks.before_list = [&](const std::string& path) {
    if (path.ends_with("/gone")) std::filesystem::rename(path, t / "moved");
  };
  const Scan s = run_scan(ix.db, ScanOptions::make(t.path()), {}, {}, hooks);
  ASSERT_TRUE(s.result.has_value());
  EXPECT_EQ(s.result->errors, 1u);
  EXPECT_EQ(s.err_output,
            "varnholme scan: read_dir " + (t / "gone").string() + ": No such file or directory (os error 2)\n");
  // One file and two folders, keep and gone: the vanished folder keeps its node, and the renamed
  // copy is not picked up.
  EXPECT_EQ(s.last().message, scan::scan_done_text(1, 2, " · 1 okuma hatası"));
}

TEST(ScanWalker, ThreadsThatCannotStartMocked) {
  TempDir t;
  t.file("a/b", 5);
  {
    Index ix(t.path());
    scan::detail::Hooks hooks;
    // With no walker at all nothing would ever arrive, so the scan has to fail at once and not
    // wait.
    hooks.allow_thread_start = [](std::size_t) { return false; };
    const Scan s = run_scan(ix.db, ScanOptions::make(t.path()), {}, {}, hooks);
    ASSERT_FALSE(s.result.has_value());
    EXPECT_TRUE(s.result.error().text().starts_with("could not start walker threads")) << s.result.error().text();
    EXPECT_FALSE(ix.aggregates_valid());
    for (const auto& r : s.reports) EXPECT_NE(r.phase, "done");
  }
  {
    // Some threads started: they carry the walk.
    Index ix(t.path());
    scan::detail::Hooks hooks;
    // Only the first of the four requested threads may start, and it alone must finish the tree.
    hooks.allow_thread_start = [](std::size_t i) { return i == 0; };
    ScanOptions o = ScanOptions::make(t.path());
    o.worker_count = 4;
    const Scan s = run_scan(ix.db, o, {}, {}, hooks);
    ASSERT_TRUE(s.result.has_value());
    EXPECT_EQ(s.result->files, 1u);
  }
}

TEST(ScanWalker, NonUtf8NamesAreErrors) {
  TempDir t;
  t.file("ok", 1);
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
  t.file("\xc3\x28", 2);
  t.file("dir\xfe/x", 3);
  Index ix(t.path());
  const Scan s = run_scan(ix.db, ScanOptions::make(t.path()));
  ASSERT_TRUE(s.result.has_value());
  // The badly named folder counts as one error and is not entered, so the file x inside it adds
  // nothing: two errors, not three.
  EXPECT_EQ(s.result->errors, 2u);
  EXPECT_EQ(s.result->items, 1u);
  EXPECT_EQ(s.err_output, "");  // counted without a message
  EXPECT_EQ(load_nodes(ix.db).size(), 1u);
}

TEST(ScanWalker, LinksAreNeverEntered) {
  TempDir outside;
  outside.file("big", 1000);
  TempDir t;
  t.file("data/f", 7);
  t.file("sib/g", 11);
  t.file("sib/deeper/h", 13);
  // The links cover a file in the same folder, a file outside the tree, a missing target, a
  // sibling folder, and two ways back up that would loop for ever if followed.
  t.link("data/to_f", "f");
  t.link("data/to_outside", (outside / "big").string());
  t.link("data/dangling", "nowhere");
  t.link("data/to_sib", "../sib");
  t.link("sib/deeper/up", "..");
  t.link("sib/top", t.path().string());
  Index ix(t.path());
  const Scan s = run_scan(ix.db, ScanOptions::make(t.path()));
  ASSERT_TRUE(s.result.has_value());
  const auto nodes = load_nodes(ix.db);
  for (const char* p : {"data/to_f", "data/to_outside", "data/dangling", "data/to_sib", "sib/deeper/up", "sib/top"})
    EXPECT_FALSE(nodes.count(p)) << p;
  // Only data, data/f, sib, sib/g, sib/deeper and sib/deeper/h remain.
  EXPECT_EQ(nodes.size(), 6u);
  EXPECT_EQ(s.result->symlinks_skipped, 6u);
  EXPECT_EQ(s.result->bytes, 7u + 11u + 13u);
  EXPECT_EQ(core::scan::estimate_tree_bytes(ScanOptions::make(t.path()), {}, {}, {}), s.result->bytes);
  // Had links been followed, data would also hold the 1000 bytes from outside or the contents of
  // sib.
  EXPECT_EQ(*nodes.at("data").total, 7);
  EXPECT_EQ(s.last().message, scan::scan_done_text(3, 3, " · 6 symlink atlandı"));
}

// What du, gdu and ncdu count for a tree: every regular file's length once per (device, inode), links
// and folders nothing.
std::uint64_t distinct_bytes(const std::filesystem::path& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat looks at the link itself where stat would follow it, so a link fails the regular-file
    // test. The iterator does not descend into linked folders by default.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // emplace reports true only for the first name of an inode, so further hard links add no
    // bytes.
    if (seen.emplace(st.st_dev, st.st_ino).second) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// A folder of libraries as distributions ship them (a lib64 link to lib, a file link) beside hard-linked
// backups: the totals hold what the disk holds, while every name is still listed with its size.
TEST(ScanWalker, TotalsCountLinksAsNothingAndHardLinksOnce) {
  TempDir outside;
  outside.file("shared", 900);
  TempDir t;
  t.file("lib/libx.so.1.2", 4000);
  t.file("lib/liby.so", 3000);
  t.link("lib64", "lib");
  t.link("lib/libx.so", "libx.so.1.2");
  t.file("docs/a", 500);
  for (const char* name : {"backup/1/libx", "backup/2/libx", "backup/3/libx"}) {
    t.dir(std::filesystem::path(name).parent_path().string());
    std::filesystem::create_hard_link(t / "lib/libx.so.1.2", t / name);
  }
  std::filesystem::create_hard_link(t / "docs/a", t / "docs/a-again");
  // This file's other name lies outside the tree, so a link count of 2 must not lead the scan to
  // expect a second name inside; its 900 bytes count in full. Hard links need both temporary
  // folders on one filesystem.
  std::filesystem::create_hard_link(outside / "shared", t / "docs/from-outside");
  const std::uint64_t on_disk = 4000 + 3000 + 500 + 900;
  // Checks the tree by a separate count before the scan is judged by the same number.
  ASSERT_EQ(distinct_bytes(t.path()), on_disk);

  for (const std::uint64_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    Index ix(t.path());
    ScanOptions o = ScanOptions::make(t.path());
    o.worker_count = workers;
    const Scan s = run_scan(ix.db, o);
    ASSERT_TRUE(s.result.has_value());
    EXPECT_EQ(s.result->symlinks_skipped, 2u);
    EXPECT_EQ(s.result->bytes, on_disk);
    EXPECT_EQ(core::scan::estimate_tree_bytes(o, {}, {}, {}), on_disk);
    auto root_total = ix.db.indexed_tree_bytes(kVolume);
    ASSERT_TRUE(root_total.has_value());
    EXPECT_EQ(*root_total, on_disk);
    auto top = ix.db.list_folder(kVolume, std::nullopt);
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->size, static_cast<std::int64_t>(on_disk));
    EXPECT_EQ(top->entries, 3);  // lib, docs, backup

    // Every name is listed with its own size; the folders' totals add each file once.
    const auto nodes = load_nodes(ix.db);
    for (const char* p : {"lib/libx.so.1.2", "backup/1/libx", "backup/2/libx", "backup/3/libx"})
      EXPECT_EQ(nodes.at(p).size, 4000) << p;
    EXPECT_FALSE(nodes.count("lib64"));
    EXPECT_FALSE(nodes.count("lib/libx.so"));
    // The 500 bytes shared by a and a-again count once, but the file count includes both names and
    // from-outside, making three.
    EXPECT_EQ(*nodes.at("docs").total, 500 + 900);
    EXPECT_EQ(*nodes.at("docs").files, 3);
    // Which of the four names is met first, and so carries the 4000 bytes, depends on the order of
    // the walk. Only the sum over both folders is fixed.
    EXPECT_EQ(*nodes.at("lib").total + *nodes.at("backup").total, 4000 + 3000);
    // The file has four names, yet exactly one row may carry its link count together with the
    // inode.
    EXPECT_EQ(ix.scalar("SELECT COUNT(*) FROM nodes WHERE nlink = 4 AND inode IS NOT NULL"), 1);

    // The roll-up read back from the file gives the same totals as the one summed during the walk.
    ASSERT_TRUE(ix.db.recompute_aggregates(kVolume).has_value());
    const auto again = load_nodes(ix.db);
    for (const auto& [path, n] : nodes) {
      if (n.is_dir) {
        EXPECT_EQ(again.at(path).total, n.total) << path;
      }
    }
  }
}

TEST(ScanWalker, PathsDepthsAndParents) {
  TempDir t;
  t.file("a/b/c", 1);
  t.file("top", 2);
  Index ix(t.path());
  ASSERT_TRUE(run_scan(ix.db, ScanOptions::make(t.path())).result.has_value());
  const auto nodes = load_nodes(ix.db);
  EXPECT_FALSE(nodes.at("top").parent.has_value());
  EXPECT_EQ(nodes.at("top").depth, 0);
  EXPECT_FALSE(nodes.at("a").parent.has_value());
  EXPECT_EQ(nodes.at("a/b/c").depth, 2);
  EXPECT_EQ(nodes.at("a/b/c").parent, nodes.at("a/b").id);
  // Goes the opposite way, from a node's id back up through its parents to the relative path.
  auto path = core::db::load_rel_path(ix.db, kVolume, nodes.at("a/b/c").id);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "a/b/c");
}

// Most node indexes are rebuilt only after the walk; listings and searches from another connection
// must still answer while it runs.
TEST(ScanWalker, ListingAndSearchAnswerWhileTheWalkRuns) {
  TempDir t;
  t.file("alpha/one", 1);
  t.file("beta/two", 2);
  Index ix(t.path());
  int asked = 0;
  scan::detail::Hooks hooks;
  hooks.before_list = [&](const std::string& path) {
    // By the time beta is about to be listed, the root's entries must already be stored and
    // visible to other connections.
    if (!path.ends_with("/beta")) return;
    // Counted before the checks, since a failing ASSERT inside the lambda only leaves the lambda;
    // the count at the end proves that the hook ran.
    ++asked;
    // Opened as the shared query connection opens it.
    auto reader = Db::open_for_query(ix.dir / "index.db");
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    ASSERT_TRUE(reader->migrate().has_value());
    auto root = reader->get_children(kVolume, std::nullopt);
    ASSERT_TRUE(root.has_value()) << root.error().text();
    std::vector<std::string> names;
    for (const auto& r : *root) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    auto beta = reader->get_children(kVolume, root->at(1).id);
    ASSERT_TRUE(beta.has_value()) << beta.error().text();
    // beta is known but not yet listed, so the answer is an empty list and not an error.
    EXPECT_TRUE(beta->empty());
    // "eta" occurs only inside "beta", so the search has to match within a name while the walk is
    // still running.
    auto found = reader->search_nodes(kVolume, "eta", std::nullopt, 10);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().path, "beta");
  };
  ScanOptions o = ScanOptions::make(t.path());
  o.worker_count = 1;
  const Scan s = run_scan(ix.db, o, {}, {}, hooks);
  ASSERT_TRUE(s.result.has_value()) << s.result.error().text();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(schema_text(ix.db), fresh_schema());
}

// A writer that migrates the file mid-walk puts the set-aside indexes back; the scan's own restore
// then finds them there and must still end well, with the schema as it began.
TEST(ScanWalker, IndexesPutBackDuringTheWalkAreKept) {
  TempDir t;
  t.file("alpha/one", 1);
  t.file("beta/two", 2);
  Index ix(t.path());
  // Both rounds use the same index file; the second starts by clearing what the first one stored.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "whole");
    CancelFlag flag;
    scan::detail::Hooks hooks;
    hooks.before_list = [&](const std::string& path) {
      if (!path.ends_with("/beta")) return;
      auto writer = Db::open(ix.dir / "index.db");
      ASSERT_TRUE(writer.has_value());
      ASSERT_TRUE(writer->migrate().has_value());
      // Cancelling only after the writer has migrated makes the cancelled ending, too, meet
      // indexes that already exist.
      if (cancel) flag.cancel();
    };
    ScanOptions o = ScanOptions::make(t.path());
    o.worker_count = 1;
    const Scan s = run_scan(ix.db, o, flag, {}, hooks);
    ASSERT_TRUE(s.result.has_value()) << s.result.error().text();
    EXPECT_EQ(s.result->cancelled, cancel);
    EXPECT_EQ(s.last().phase, cancel ? "cancelled" : "done");
    EXPECT_EQ(schema_text(ix.db), fresh_schema());
  }
}

TEST(ScanWalker, RescanClearsThePreviousIndex) {
  TempDir t;
  t.file("a/one", 1);
  Index ix(t.path());
  ASSERT_TRUE(run_scan(ix.db, ScanOptions::make(t.path())).result.has_value());
  std::filesystem::remove(t / "a/one");
  t.file("a/two", 2);
  const Scan s = run_scan(ix.db, ScanOptions::make(t.path()));
  ASSERT_TRUE(s.result.has_value());
  const auto nodes = load_nodes(ix.db);
  EXPECT_EQ(nodes.size(), 2u);
  EXPECT_TRUE(nodes.count("a/two"));
  // The total is 2 and not 3: the removed file must vanish from the folder's sum as well as from
  // the node list.
  EXPECT_EQ(*nodes.at("a").total, 2);
}

// The walk sums the totals of a volume it fills from empty; nodes kept from before are read back too.
TEST(ScanWalker, TotalsCountNodesKeptFromBefore) {
  TempDir t;
  t.file("new/f", 3);
  Index ix(t.path());
  core::NewNode old_dir;
  old_dir.name = "old";
  old_dir.is_dir = true;
  // The folder goes in with a batch of its own because the file below needs the id that this call
  // returns.
  auto old = ix.db.insert_nodes_batch(kVolume, std::vector<core::NewNode>{old_dir});
  ASSERT_TRUE(old.has_value());
  core::NewNode old_file;
  old_file.name = "kept";
  old_file.parent_id = (*old)[0];
  old_file.size_logical = 5;
  ASSERT_TRUE(ix.db.insert_nodes_batch(kVolume, std::vector<core::NewNode>{old_file}).has_value());
  ScanOptions o = ScanOptions::make(t.path());
  o.clear_existing = false;
  ASSERT_TRUE(run_scan(ix.db, o).result.has_value());
  const auto nodes = load_nodes(ix.db);
  // "old" exists only in the table, not on disk, so its total of 5 can come only from reading the
  // kept rows back.
  EXPECT_EQ(nodes.at("old").total, 5);
  EXPECT_EQ(nodes.at("new").total, 3);
}

// The scan holds back automatic checkpoints and ends with one that empties the log.
TEST(ScanWalker, TheLogIsEmptyAfterTheScanAndCheckpointsAreAutomaticAgain) {
  TempDir t;
  generate_tree(t, 600, 3);
  Index ix(t.path());
  ScanOptions o = ScanOptions::make(t.path());
  o.batch_size = 500;
  ASSERT_TRUE(run_scan(ix.db, o).result.has_value());
  // The log file is still there, as the connection is open, but it has been cut to zero length.
  EXPECT_EQ(std::filesystem::file_size(ix.dir.path() / "index.db-wal"), 0u);
  // 1000 pages and, on the next line, -2000 (a cache of 2000 KiB) are SQLite's defaults, so the
  // scan's own settings must have been undone on this connection.
  EXPECT_EQ(ix.scalar("PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(ix.scalar("PRAGMA cache_size"), -2000);
}

TEST(ScanWalker, PseudoFilesystemIsNotEntered) {
  // A root on procfs is not listed at all.
  Index ix("/proc");
  const Scan s = run_scan(ix.db, ScanOptions::make("/proc"));
  // Unlike a root that cannot be listed, a pseudo-filesystem root ends as a successful scan with
  // no items.
  ASSERT_TRUE(s.result.has_value());
  EXPECT_EQ(s.result->items, 0u);
  EXPECT_EQ(s.last().phase, "done");
}
