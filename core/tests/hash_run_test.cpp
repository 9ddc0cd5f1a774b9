#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/candidates.hpp"
#include "core/hash/groups.hpp"
#include "core/hash/in_step.hpp"
#include "core/hash/run.hpp"
#include "core/hash/sha256.hpp"
#include "hash_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using hash_test::Volume;

}  // namespace

namespace core::hash {
void PrintTo(const HashProgress& p, std::ostream* os) {
  *os << "{\"" << p.message << "\", " << (p.pct ? std::to_string(*p.pct) : "none") << ", " << p.files_done << "/"
      << p.files_total << ", " << p.bytes_done << "/" << p.bytes_total << "}";
}
}  // namespace core::hash

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

struct Run {
  core::Result<std::uint64_t> result;
  std::vector<core::hash::HashProgress> reports;

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.message);
    return out;
  }
};

Run run(Volume& v, std::uint64_t min_size, unsigned workers = core::hash::default_hash_workers(),
        core::CancelFlag cancel = {}) {
  Run r{0, {}};
  r.result = core::hash::hash_volume(
      v.db(), v.id(), v.root(), min_size, cancel, [&](const core::hash::HashProgress& p) { r.reports.push_back(p); },
      core::hash::HashRunOptions{workers});
  return r;
}

// (size, file_count, reclaimable) of every group, as listed.
std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> groups(Volume& v) {
  auto list = core::hash::list_dup_groups(v.db(), v.id());
  EXPECT_TRUE(list) << list.error().text();
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
  if (list)
    for (const auto& g : *list) out.emplace_back(g.size, g.file_count, g.reclaimable);
  return out;
}

TEST(SizeBuckets, MinimumSizeIsInclusiveAndDirectoriesNeverTakePart) {
  Volume v;
  auto e1 = v.node("e1", 0), e2 = v.node("e2", 0);
  auto f5a = v.node("d/f5a", 5), f5b = v.node("f5b", 5), f5c = v.node("d/sub/f5c", 5);
  v.node("lone9", 9);
  auto t1 = v.node("t1", 10), t2 = v.node("t2", 10);
  // Directories of size 5 and 9 must not pair with files.
  v.dir_node("d");
  auto st = v.db().prepare("UPDATE nodes SET size_logical = 5 WHERE is_dir = 1");
  ASSERT_TRUE(st && st->run());

  using B = core::hash::SizeBucket;
  struct Case {
    std::int64_t min;
    std::vector<B> buckets;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), {B{0, {e1, e2}}, B{5, {f5a, f5b, f5c}}, B{10, {t1, t2}}}},
      {0, {B{0, {e1, e2}}, B{5, {f5a, f5b, f5c}}, B{10, {t1, t2}}}},
      {1, {B{5, {f5a, f5b, f5c}}, B{10, {t1, t2}}}},
      {5, {B{5, {f5a, f5b, f5c}}, B{10, {t1, t2}}}},
      {6, {B{10, {t1, t2}}}},
      {10, {B{10, {t1, t2}}}},
      {11, {}},
      {i64_max, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min);
    auto b = core::hash::find_size_candidates(v.db(), v.id(), c.min);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.buckets);
    // The run's own reading, with names, gives the same buckets and each file's row in their order.
    std::vector<core::hash::CandidateRow> rows;
    auto named = core::hash::find_size_candidates_with_rows(v.db(), v.id(), c.min, rows);
    ASSERT_TRUE(named) << named.error().text();
    EXPECT_EQ(*named, c.buckets);
    std::vector<std::int64_t> flat, row_ids;
    for (const auto& bucket : c.buckets) flat.insert(flat.end(), bucket.node_ids.begin(), bucket.node_ids.end());
    for (const auto& r : rows) row_ids.push_back(r.id);
    EXPECT_EQ(row_ids, flat);
    if (!rows.empty() && rows.front().id == f5a) {
      EXPECT_EQ(rows.front().name, "f5a");
      EXPECT_TRUE(rows.front().parent_id.has_value());
    }
  }
  // Another volume's files are not counted.
  auto none = core::hash::find_size_candidates(v.db(), v.id() + 1, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SizeBuckets, MinimumBeyondTheSignedRangeSaturates) {
  struct Case {
    std::uint64_t given;
    std::int64_t bound;
  } cases[] = {
      {0, 0},
      {1048576, 1048576},
      {static_cast<std::uint64_t>(i64_max), i64_max},
      {static_cast<std::uint64_t>(i64_max) + 1, i64_max},
      {u64_max, i64_max},
  };
  for (const auto& c : cases) EXPECT_EQ(core::hash::min_size_bound(c.given), c.bound) << c.given;

  // Wrapped, u64 max would be -1 and admit every file.
  Volume v;
  v.file("a", "same");
  v.file("b", "same");
  auto r = run(v, u64_max);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 0u);
  EXPECT_TRUE(groups(v).empty());
}

TEST(HashRun, GroupsAndReclaimable) {
  struct File {
    const char* rel;
    std::string content;
  };
  using G = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  struct Case {
    const char* name;
    std::vector<File> files;
    std::uint64_t min_size;
    std::uint64_t processed;
    std::vector<G> groups;
  } cases[] = {
      {"three identical 10-byte files",
       {{"a", "0123456789"}, {"x/b", "0123456789"}, {"x/y/c", "0123456789"}},
       0,
       3,
       {G{10, 3, 20}}},
      {"two identical files of 1 MiB",
       {{"a", std::string(1048576, 'z')}, {"b", std::string(1048576, 'z')}},
       0,
       2,
       {G{1048576, 2, 1048576}}},
      {"empty files with minimum 0", {{"e1", ""}, {"e2", ""}, {"d/e3", ""}}, 0, 3, {G{0, 3, 0}}},
      {"empty files with minimum 1", {{"e1", ""}, {"e2", ""}}, 1, 0, {}},
      {"equal size, different contents", {{"a", "aaaa"}, {"b", "bbbb"}}, 0, 2, {}},
      {"two groups of one size",
       {{"a", "aaaa"}, {"b", "bbbb"}, {"c", "aaaa"}, {"d", "bbbb"}, {"e", "cccc"}},
       0,
       5,
       {G{4, 2, 4}, G{4, 2, 4}}},
      // Equal reclaimable: the larger size first.
      {"ties by size",
       {{"s1", "xxxx"}, {"s2", "xxxx"}, {"s3", "xxxx"}, {"l1", "yyyyyyyy"}, {"l2", "yyyyyyyy"}},
       0,
       5,
       {G{8, 2, 8}, G{4, 3, 8}}},
      {"a lone size is never read", {{"a", "abc"}, {"b", "abcd"}}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    for (const auto& f : c.files) v.file(f.rel, f.content);
    auto r = run(v, c.min_size);
    ASSERT_TRUE(r.result) << r.result.error().text();
    EXPECT_EQ(*r.result, c.processed);
    EXPECT_EQ(groups(v), c.groups);
    // Files this small are sampled whole, so only the files of a group are read whole and keep a digest.
    std::int64_t grouped = 0;
    for (const auto& g : c.groups) grouped += std::get<1>(g);
    EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes WHERE algo = 'sha256' AND length(hex) = 64 "
                      "AND hex NOT GLOB '*[^0-9a-f]*'"),
              grouped);
    // The groups a draft's clean-up rebuilds from the stored digests are the run's own.
    auto by_run = core::hash::list_dup_groups(v.db(), v.id());
    ASSERT_TRUE(by_run && v.db().exec("DELETE FROM dup_groups"));
    ASSERT_TRUE(core::hash::rebuild_dup_groups(v.db(), v.id()));
    auto rebuilt = core::hash::list_dup_groups(v.db(), v.id());
    ASSERT_TRUE(rebuilt);
    ASSERT_EQ(rebuilt->size(), by_run->size());
    for (std::size_t i = 0; i < rebuilt->size(); ++i) {
      auto strip = [](core::hash::DupGroup g) {
        g.id = 0;
        return g;
      };
      EXPECT_EQ(strip((*rebuilt)[i]), strip((*by_run)[i]));
    }
  }
}

TEST(HashRun, ReportsEveryStepInOrder) {
  Volume v;
  v.file("a", "0123456789");
  v.file("d/b", "0123456789");
  v.node("gone", 10);  // indexed, then deleted before the run
  v.file("c", "xyz");
  v.file("e", "zyx");
  auto r = run(v, 0);
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_EQ(*r.result, 5u);
  using P = core::hash::HashProgress;
  std::vector<P> expected = {
      P{"hashing", 0.0f, 0, 5, 0, 36},
      P{"skip c", 20.0f, 1, 5, 0, 36},  // its sample differs from e's: never read
                                        // whole
      P{"skip e", 40.0f, 2, 5, 0, 36},
      P{"hashed a", 60.000004f, 3, 5, 10, 36},  // 3 ÷ 5 × 100 in single precision
      P{"hashed d/b", 80.0f, 4, 5, 20, 36},
      P{"skip gone", 100.0f, 5, 5, 20, 36},
      P{"done", 100.0f, 5, 5, 20, 36},
  };
  EXPECT_EQ(r.reports, expected);
  EXPECT_EQ(groups(v), (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{{10, 2, 10}}));
}

TEST(HashRun, NoCandidates) {
  Volume v;
  v.file("only", "abc");
  auto r = run(v, 0);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 0u);
  using P = core::hash::HashProgress;
  EXPECT_EQ(r.reports, (std::vector<P>{P{"hashing", 100.0f, 0, 0, 0, 0}, P{"done", 100.0f, 0, 0, 0, 0}}));
  EXPECT_TRUE(groups(v).empty());
}

TEST(HashRun, PctIsComputedInSinglePrecision) {
  Volume v;
  v.file("a", "1");
  v.file("b", "2");
  v.file("c", "3");
  auto r = run(v, 0);
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.reports.size(), 5u);
  EXPECT_EQ(*r.reports[1].pct, 1.0f / 3.0f * 100.0f);
  EXPECT_EQ(*r.reports[1].pct, 33.333336f);
  EXPECT_EQ(*r.reports[2].pct, 66.66667f);
}

TEST(HashRun, DeletedCandidateIsSkippedAndCounted) {
  Volume v;
  v.file("keep", "abcdef");
  v.file("gone", "abcdef");
  fs::remove(v.path("gone"));
  auto r = run(v, 0);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 2u);
  // The file left has nothing to pair with, so it is not read either.
  EXPECT_EQ(r.messages(), (std::vector<std::string>{"hashing", "skip keep", "skip gone", "done"}));
  EXPECT_EQ(r.reports.back().bytes_done, 0u);
  EXPECT_EQ(r.reports.back().bytes_total, 12u);
  EXPECT_TRUE(groups(v).empty());
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes"), 0);
}

TEST(HashRun, CancelBeforeTheFirstFileLeavesNoGroups) {
  Volume v;
  v.file("a", "same");
  v.file("b", "same");
  ASSERT_TRUE(run(v, 0).result);
  ASSERT_EQ(groups(v).size(), 1u);
  ASSERT_EQ(v.count("SELECT COUNT(*) FROM file_hashes"), 2);

  core::CancelFlag cancel;
  cancel.cancel();
  auto r = run(v, 0, core::hash::default_hash_workers(), cancel);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 0u);
  using P = core::hash::HashProgress;
  EXPECT_EQ(r.reports, (std::vector<P>{P{"hashing", 0.0f, 0, 2, 0, 8}, P{"cancelled", 0.0f, 0, 2, 0, 8}}));
  EXPECT_TRUE(groups(v).empty());
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes"), 0);
}

// The run builds the digest index once at its end rather than keeping it current; on every way out it is
// back, as the schema writes it, and a group's files are found through it.
TEST(HashRun, TheDigestIndexIsBackOnEveryWayOut) {
  struct Case {
    const char* name;
    bool copies;
    bool cancel;
    std::size_t groups;
  } cases[] = {
      {"a run that finds groups", true, false, 1},
      {"a cancelled run", true, true, 0},
      {"a run with nothing to read", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.file("a", "same");
    v.file(c.copies ? "b" : "b-longer", c.copies ? "same" : "other!");
    auto schema = [&] {
      auto st = v.db().prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_file_hashes_hex'");
      EXPECT_TRUE(st);
      return st && *st->step() ? st->col_text(0) : std::string("(missing)");
    };
    const std::string before = schema();
    ASSERT_NE(before, "(missing)");
    core::CancelFlag cancel;
    if (c.cancel) cancel.cancel();
    ASSERT_TRUE(run(v, 0, 2, cancel).result);
    EXPECT_EQ(schema(), before);
    auto listed = core::hash::list_dup_groups(v.db(), v.id());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), c.groups);
    for (const auto& g : *listed) {
      auto files = core::hash::dup_group_files(v.db(), g.id);
      ASSERT_TRUE(files);
      EXPECT_EQ(files->size(), 2u);
    }
    auto plan = v.db().prepare("EXPLAIN QUERY PLAN SELECT node_id FROM file_hashes WHERE hex = 'x'");
    ASSERT_TRUE(plan);
    std::string steps;
    while (*plan->step()) steps += plan->col_text(3) + "\n";
    EXPECT_NE(steps.find("idx_file_hashes_hex"), std::string::npos) << steps;
  }
}

TEST(HashRun, OnlyThisVolumesDigestsAreReplaced) {
  Volume v;
  v.file("a", "same");
  v.file("b", "same");
  auto other = v.db().insert_volume(v.dir() / "elsewhere");
  ASSERT_TRUE(other);
  auto add = v.db().prepare(
      "INSERT INTO nodes (volume_id, parent_id, name, path_hash, is_dir, size_logical) VALUES (?1, NULL, 'x', 0, 0, "
      "4)");
  ASSERT_TRUE(add && add->bind(1, *other).run());
  auto digest =
      v.db().prepare("INSERT INTO file_hashes (node_id, algo, hex) VALUES (last_insert_rowid(), 'sha256', 'kept')");
  ASSERT_TRUE(digest && digest->run());

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run(v, 0).result);
    EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes WHERE hex = 'kept'"), 1);
    EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes"), 3);
    EXPECT_EQ(groups(v).size(), 1u);
  }
  ASSERT_TRUE(v.db().exec("DELETE FROM nodes WHERE volume_id = " + std::to_string(*other)));
  ASSERT_TRUE(run(v, 0).result);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes"), 2);
  EXPECT_EQ(v.count("PRAGMA foreign_keys"), 1);

  // A digest whose node is gone (written with foreign keys off) belongs to no volume: it stays.
  ASSERT_TRUE(
      v.db().exec("PRAGMA foreign_keys = OFF; INSERT INTO file_hashes (node_id, algo, hex) VALUES "
                  "(999999, 'sha256', 'orphan'); PRAGMA foreign_keys = ON;"));
  ASSERT_TRUE(run(v, 0).result);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes WHERE hex = 'orphan'"), 1);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes"), 3);

  // The connection's own settings come back after the reset, whatever they were.
  for (const char* mode : {"OFF", "ON", "FAST"}) {
    ASSERT_TRUE(v.db().exec(std::string("PRAGMA secure_delete = ") + mode));
    auto before = v.count("PRAGMA secure_delete");
    ASSERT_TRUE(run(v, 0).result);
    EXPECT_EQ(v.count("PRAGMA secure_delete"), before) << mode;
    EXPECT_EQ(v.count("PRAGMA foreign_keys"), 1);
  }
  const auto mmap_before = v.count("PRAGMA mmap_size"), cache_before = v.count("PRAGMA cache_size");
  ASSERT_TRUE(run(v, 0).result);
  EXPECT_EQ(v.count("PRAGMA mmap_size"), mmap_before);
  EXPECT_EQ(v.count("PRAGMA cache_size"), cache_before);
}

TEST(HashRun, CancelTakesEffectBeforeTheNextFile) {
  // Workers hash ahead of the run's thread; what is stored and reported must still stop exactly at the
  // file after the cancel.
  for (unsigned workers : {0u, 1u, 8u}) {
    SCOPED_TRACE(workers);
    Volume v;
    for (int i = 0; i < 40; ++i) v.file("f" + std::to_string(100 + i), "same");
    core::CancelFlag cancel;
    std::vector<std::string> messages;
    auto result = core::hash::hash_volume(
        v.db(), v.id(), v.root(), 0, cancel,
        [&](const core::hash::HashProgress& p) {
          messages.push_back(p.message);
          if (messages.size() == 4) cancel.cancel();  // after the third file
        },
        core::hash::HashRunOptions{workers});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 3u);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"hashing", "hashed f100", "hashed f101", "hashed f102", "cancelled"}));
    EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes"), 3);
    EXPECT_TRUE(groups(v).empty());
  }
}

// Workers read ahead and a run goes a part of the buckets at a time, a bucket larger than a part in
// slices; neither changes what it reports or finds. Small parts read their rows by id, large ones in a
// pass over the table. The buckets: seven sizes of three contents each, read side by side; 45 empty
// files and 40 copies of one content with two that differ only inside (so their samples match), each
// class too large to read side by side; hard links and a name through a folder link in both kinds, so
// that a second name met in a later slice than its first is caught.
TEST(HashRun, SameReportsWhateverTheNumberOfWorkersAndParts) {
  Volume v;
  for (int i = 0; i < 150; ++i) {
    std::string body(static_cast<std::size_t>(i % 7) * 1000 + 1, static_cast<char>('a' + i % 3));
    v.file("d" + std::to_string(i % 5) + "/f" + std::to_string(i), body);
  }
  v.node("d1/vanished", 1);
  fs::create_directories(v.path("h"));
  fs::create_directory_symlink(v.path("h"), v.path("via"));
  v.node("via/e0", 0);  // indexed before its own name: the own name takes the digest over
  v.node("via/c0", 20000);
  v.file("h/e0", "");
  const std::string copy(20000, 'c');
  v.file("h/c0", copy);
  for (int i = 1; i < 45; ++i) v.file("e/" + std::to_string(i), "");
  for (int i = 1; i < 40; ++i) v.file("c/" + std::to_string(i), copy);
  for (int i : {0, 1}) {
    std::string odd = copy;
    odd[10000] = static_cast<char>('x' + i);
    v.file("c/odd" + std::to_string(i), odd);
  }
  for (const char* linked : {"e/3", "c/5", "d2/f7"}) {
    const std::string name = std::string(linked) + "-link";
    fs::create_hard_link(v.path(linked), v.path(name));
    v.node(name, static_cast<std::int64_t>(fs::file_size(v.path(linked))));
  }
  auto sequential = run(v, 0, 0);
  ASSERT_TRUE(sequential.result);
  auto groups_sequential = groups(v);
  // A run within `whole_run_files` goes as one part whatever the part size, its rows read by the plan
  // (the sequential run above too); 0 makes every run go by parts.
  struct Case {
    unsigned workers;
    std::size_t part_files, whole_run_files = 0;
  } cases[] = {{1, 1 << 17}, {3, 1 << 17}, {16, 1 << 17}, {0, 1},  {3, 2},       {0, 7},
               {4, 40},      {2, 100},     {8, 16},       {0, 44}, {3, 1, 1000}, {2, 7, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, parts of " << c.part_files << ", whole up to "
                                    << c.whole_run_files);
    core::hash::HashRunOptions options{c.workers};
    options.part_files = c.part_files;
    options.whole_run_files = c.whole_run_files;
    std::vector<core::hash::HashProgress> reports;
    auto r = core::hash::hash_volume(
        v.db(), v.id(), v.root(), 0, {}, [&](const core::hash::HashProgress& p) { reports.push_back(p); }, options);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, *sequential.result);
    EXPECT_EQ(reports, sequential.reports);
    EXPECT_EQ(groups(v), groups_sequential);
  }
  using G = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  ASSERT_EQ(groups_sequential.size(), 23u);
  EXPECT_EQ(groups_sequential[0], (G{20000, 40, 780000}));
  EXPECT_EQ(groups_sequential.back(), (G{0, 45, 0}));
  auto own = v.db().query_i64(
      "SELECT COUNT(*) FROM file_hashes fh JOIN nodes n ON n.id = fh.node_id WHERE n.name IN ('e0', 'c0') AND "
      "n.parent_id = (SELECT id FROM nodes WHERE name = 'h')");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, 2);
}

TEST(HashRun, BytesTotalSaturates) {
  Volume v;
  for (const char* name : {"huge1", "huge2", "huge3"}) v.node(name, i64_max);
  auto r = run(v, 0);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.reports.front().bytes_total, u64_max);
  EXPECT_EQ(r.reports.back().message, "done");
  EXPECT_EQ(r.reports.back().bytes_done, 0u);
}

TEST(HashRun, OnlyRegularFilesAreHashed) {
  // Each case indexes an entry as a 4-byte file beside a real 4-byte file; on disk it is something else.
  struct Case {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& real);
  } cases[] = {
      {"symlink to the real file", [](const fs::path& at, const fs::path& real) { fs::create_symlink(real, at); }},
      {"dangling symlink", [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere", at); }},
      // A FIFO without a writer: opening or reading it must not block the run.
      {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  using G = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.file("real", "same");
    v.file("copy", "same");
    c.make(v.path("other"), v.path("real"));
    v.node("other", 4);
    auto r = run(v, 0);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.messages(), (std::vector<std::string>{"hashing", "hashed real", "hashed copy", "skip other", "done"}));
    EXPECT_EQ(groups(v), (std::vector<G>{G{4, 2, 4}}));
  }
}

TEST(HashRun, OneInodeCountsOnce) {
  using G = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // (new name, existing file)
    std::vector<const char*> copies;                         // independent files with the same bytes
    std::vector<std::string> messages;
    std::vector<G> groups;
    std::uint64_t bytes_done;  // a second name is never counted as read
  } cases[] = {
      // Nothing else to pair with: neither name is read.
      {"a hard link alone is no duplicate", {{"b", "d/a"}}, {}, {"hashing", "skip d/a", "skip b", "done"}, {}, 0},
      {"a hard link beside a real copy",
       {{"b", "d/a"}},
       {"c"},
       {"hashing", "hashed d/a", "hashed c", "skip b", "done"},
       {G{6, 2, 6}},
       12},
      {"two names of the copy as well",
       {{"b", "d/a"}, {"e", "c"}},
       {"c"},
       {"hashing", "hashed d/a", "hashed c", "skip b", "skip e", "done"},
       {G{6, 2, 6}},
       12},
      // The index may hold one file under a folder and under a link to that folder.
      {"a folder reached through a link",
       {{"via-link/a", nullptr}},
       {"c"},
       {"hashing", "hashed d/a", "hashed c", "skip via-link/a", "done"},
       {G{6, 2, 6}},
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.file("d/a", "abcdef");
    for (const char* copy : c.copies) v.file(copy, "abcdef");
    for (const auto& [name, existing] : c.links) {
      if (existing) {
        fs::create_hard_link(v.path(existing), v.path(name));
      } else {
        fs::create_directory_symlink(v.path("d"), v.path("via-link"));
      }
      v.node(name, 6);
    }
    auto r = run(v, 0);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.messages(), c.messages);
    EXPECT_EQ(groups(v), c.groups);
    EXPECT_EQ(r.reports.back().bytes_done, c.bytes_done);
    // The same whatever the number of workers.
    for (unsigned workers : {0u, 4u}) EXPECT_EQ(run(v, 0, workers).reports, r.reports) << workers;
  }
}

TEST(HashRun, FilesThatCannotPairAreNotRead) {
  // Before anything is read, every candidate is looked at on disk: a file is opened only when its
  // bucket holds another regular file of the same size with a different identity. What was not read
  // shows in the bytes counted and in the digests stored, and it must not change a single group.
  const std::string big(2 * 1048576 + 3, 'b');  // three blocks, so a read would count plainly
  using G = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  struct Entry {
    const char* rel;
    enum { File, Symlink, HardLink } kind;
    const char* arg;  // the content (File) or the existing file (Symlink, HardLink)
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;  // indexed in this order; a link with its target's size, as a scan stores it
    std::vector<std::string> messages;
    std::uint64_t bytes_done;
    std::int64_t digests;
    std::vector<G> groups;
  } cases[] = {
      {"a big file and two symlinks to it",
       {{"lib.so.1.2", Entry::File, "big"},
        {"lib.so.1", Entry::Symlink, "lib.so.1.2"},
        {"lib.so", Entry::Symlink, "lib.so.1"}},
       {"hashing", "skip lib.so.1.2", "skip lib.so.1", "skip lib.so", "done"},
       0,
       0,
       {}},
      {"hard links only",
       {{"a", Entry::File, "big"}, {"b", Entry::HardLink, "a"}, {"d/c", Entry::HardLink, "a"}},
       {"hashing", "skip a", "skip b", "skip d/c", "done"},
       0,
       0,
       {}},
      {"two hard links of one file and a distinct equal copy",
       {{"a", Entry::File, "big"}, {"b", Entry::HardLink, "a"}, {"copy", Entry::File, "big"}},
       {"hashing", "hashed a", "skip b", "hashed copy", "done"},
       2 * big.size(),
       2,
       {G{static_cast<std::int64_t>(big.size()), 2, static_cast<std::int64_t>(big.size())}}},
      {"a symlink beside a real pair",
       {{"a", Entry::File, "big"}, {"link", Entry::Symlink, "a"}, {"copy", Entry::File, "big"}},
       {"hashing", "hashed a", "skip link", "hashed copy", "done"},
       2 * big.size(),
       2,
       {G{static_cast<std::int64_t>(big.size()), 2, static_cast<std::int64_t>(big.size())}}},
      {"equal size, different contents: sampled, not read whole",
       {{"x", Entry::File, "1234"}, {"y", Entry::File, "abcd"}},
       {"hashing", "skip x", "skip y", "done"},
       0,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    for (const auto& e : c.entries) {
      switch (e.kind) {
        case Entry::File:
          v.file(e.rel, std::string_view(e.arg) == "big" ? big : std::string(e.arg));
          break;
        case Entry::Symlink:
          fs::create_symlink(e.arg, v.path(e.rel));
          v.node(e.rel, static_cast<std::int64_t>(fs::file_size(v.path(e.rel))));
          break;
        case Entry::HardLink:
          fs::create_directories(v.path(e.rel).parent_path());
          fs::create_hard_link(v.path(e.arg), v.path(e.rel));
          v.node(e.rel, static_cast<std::int64_t>(fs::file_size(v.path(e.rel))));
          break;
      }
    }
    auto r = run(v, 0);
    ASSERT_TRUE(r.result) << r.result.error().text();
    EXPECT_EQ(*r.result, c.entries.size());
    EXPECT_EQ(r.messages(), c.messages);
    EXPECT_EQ(r.reports.back().bytes_done, c.bytes_done);
    EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes"), c.digests);
    EXPECT_EQ(groups(v), c.groups);
    for (unsigned workers : {0u, 4u}) EXPECT_EQ(run(v, 0, workers).reports, r.reports) << workers;
  }
}

// Every stored digest, by file name (the files of these cases lie at the volume root).
std::map<std::string, std::string> stored_digests(Volume& v) {
  std::map<std::string, std::string> out;
  auto st = v.db().prepare("SELECT n.name, fh.hex FROM file_hashes fh JOIN nodes n ON n.id = fh.node_id");
  EXPECT_TRUE(st);
  if (!st) return out;
  for (auto more = st->step(); more && *more; more = st->step()) out[*st->get_text(0)] = *st->get_text(1);
  return out;
}

TEST(HashRun, OnlyTrueCopiesAreReadToTheEnd) {
  // Files of one size are sampled (their first and last 4 KiB) before any is read whole; a file whose
  // sample matches no other is not read at all. The files of one sample are read side by side, and a
  // file is dropped at the first block that no other file shares, without a digest. The copies left
  // are hashed once per content, so each digest must still be the file's own SHA-256.
  const std::size_t small = 64 * 1024, large = 3 * 1048576 + 5;  // one block; four blocks, the last short
  auto content = [](std::size_t size, std::size_t changed_at) {
    std::string out(size, 'q');
    for (std::size_t i = 0; i < size; i += 4093) out[i] = static_cast<char>('a' + i % 23);
    if (changed_at != std::string::npos) out[changed_at] = 'X';
    return out;
  };
  constexpr std::size_t none = std::string::npos;
  using G = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  struct File {
    const char* rel;
    std::size_t changed_at;
  };
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<File> files;
    std::vector<std::string> messages;
    std::uint64_t bytes_done;
    std::vector<G> groups;
  } cases[] = {
      {"differ in the first block", small, {{"a", none}, {"b", 0}}, {"hashing", "skip a", "skip b", "done"}, 0, {}},
      {"differ in the last block",
       small,
       {{"a", none}, {"b", small - 1}},
       {"hashing", "skip a", "skip b", "done"},
       0,
       {}},
      {"differ between the sampled blocks: read, then dropped",
       small,
       {{"a", none}, {"b", small / 2}},
       {"hashing", "skip a", "skip b", "done"},
       2 * small,
       {}},
      {"a copy and a file that differs at its end",
       small,
       {{"a", none}, {"b", small - 4096}, {"c", none}},
       {"hashing", "hashed a", "skip b", "hashed c", "done"},
       2 * small,
       {G{static_cast<std::int64_t>(small), 2, static_cast<std::int64_t>(small)}}},
      {"two pairs of one size",
       small,
       {{"a", none}, {"b", 7}, {"c", 7}, {"d", none}},
       {"hashing", "hashed a", "hashed b", "hashed c", "hashed d", "done"},
       4 * small,
       {G{static_cast<std::int64_t>(small), 2, static_cast<std::int64_t>(small)},
        G{static_cast<std::int64_t>(small), 2, static_cast<std::int64_t>(small)}}},
      {"a near-copy dropped after its second block",
       large,
       {{"a", none}, {"b", core::hash::block_for(3) + 17}, {"c", none}},
       {"hashing", "hashed a", "skip b", "hashed c", "done"},
       2 * large + 2 * core::hash::block_for(3),
       {G{static_cast<std::int64_t>(large), 2, static_cast<std::int64_t>(large)}}},
      {"two pairs that part in the third block",
       large,
       {{"a", none}, {"b", 2 * 1048576 + 1}, {"c", none}, {"d", 2 * 1048576 + 1}},
       {"hashing", "hashed a", "hashed b", "hashed c", "hashed d", "done"},
       4 * large,
       {G{static_cast<std::int64_t>(large), 2, static_cast<std::int64_t>(large)},
        G{static_cast<std::int64_t>(large), 2, static_cast<std::int64_t>(large)}}},
      {"three copies and a file that departs just before its last 4 KiB",
       large,
       {{"a", none}, {"b", none}, {"c", large - 4097}, {"d", none}},
       {"hashing", "hashed a", "hashed b", "skip c", "hashed d", "done"},
       3 * large + 3 * 1048576,
       {G{static_cast<std::int64_t>(large), 3, static_cast<std::int64_t>(2 * large)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    for (const auto& f : c.files) v.file(f.rel, content(c.size, f.changed_at));
    auto r = run(v, 0);
    ASSERT_TRUE(r.result) << r.result.error().text();
    EXPECT_EQ(r.messages(), c.messages);
    EXPECT_EQ(r.reports.back().bytes_done, c.bytes_done);
    EXPECT_EQ(groups(v), c.groups);
    auto digests = stored_digests(v);
    EXPECT_EQ(digests.size(),
              static_cast<std::size_t>(std::count_if(c.messages.begin(), c.messages.end(),
                                                     [](const auto& m) { return m.starts_with("hashed "); })));
    for (const auto& [name, hex] : digests) {
      auto own = core::hash::hash_file_sha256_with_progress(v.path(name).string(), nullptr);
      ASSERT_TRUE(own);
      EXPECT_EQ(hex, *own) << name;
    }
    for (unsigned workers : {0u, 3u}) EXPECT_EQ(run(v, 0, workers).reports, r.reports) << workers;
  }
}

TEST(HashRun, ManyFilesOfOneSampleAreReadOneByOne) {
  // More files of one sample than are held open side by side: each is read whole by itself, and a
  // digest no other file shares is dropped, as the side-by-side read would have dropped that file.
  const std::size_t size = 64 * 1024, files = core::hash::in_step_limit + 2;
  Volume v;
  for (std::size_t i = 0; i < files; ++i) {
    std::string body(size, 'c');
    if (i == 5) body[size / 2] = 'X';
    v.file("f" + std::to_string(100 + i), body);
  }
  auto r = run(v, 0);
  ASSERT_TRUE(r.result) << r.result.error().text();
  ASSERT_EQ(r.reports.size(), files + 2);
  for (std::size_t i = 0; i < files; ++i)
    EXPECT_EQ(r.reports[i + 1].message, (i == 5 ? "skip f" : "hashed f") + std::to_string(100 + i));
  EXPECT_EQ(r.reports.back().bytes_done, files * size);
  EXPECT_EQ(groups(v), (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{
                           {static_cast<std::int64_t>(size), static_cast<std::int64_t>(files - 1),
                            static_cast<std::int64_t>(size * (files - 2))}}));
  for (unsigned workers : {0u, 3u}) EXPECT_EQ(run(v, 0, workers).reports, r.reports) << workers;
}

TEST(HashRun, SizeOnDiskDecidesWhoCanPair) {
  // The index says 6 bytes for every file; on disk some have changed since the scan. Only files of
  // one size now can have one content, so only they are read, and their group keeps the size the
  // index gives (as groups always do).
  using G = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> on_disk;  // every file indexed at 6 bytes
    std::vector<std::string> messages;
    std::uint64_t bytes_done;
    std::vector<G> groups;
  } cases[] = {
      {"one grew: the other is alone",
       {{"a", "abcdef"}, {"b", "abcdefg"}},
       {"hashing", "skip a", "skip b", "done"},
       0,
       {}},
      {"both grew alike: read and grouped",
       {{"a", "abcdefg"}, {"b", "abcdefg"}},
       {"hashing", "hashed a", "hashed b", "done"},
       14,
       {G{6, 2, 6}}},
      {"one of three changed",
       {{"a", "abcdef"}, {"b", "abc"}, {"c", "abcdef"}},
       {"hashing", "hashed a", "skip b", "hashed c", "done"},
       12,
       {G{6, 2, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    for (const auto& [rel, content] : c.on_disk) {
      v.file(rel, "abcdef");
      std::ofstream(v.path(rel), std::ios::binary | std::ios::trunc) << content;
    }
    auto r = run(v, 0);
    ASSERT_TRUE(r.result) << r.result.error().text();
    EXPECT_EQ(r.messages(), c.messages);
    EXPECT_EQ(r.reports.back().bytes_done, c.bytes_done);
    EXPECT_EQ(groups(v), c.groups);
  }
}

TEST(HashRun, BrokenParentChainEndsTheRunWhereItIsReached) {
  Volume v;
  v.file("a", "same");
  auto orphan = v.node("d/b", 4);
  v.file("c", "same");
  auto dir = v.dir_node("d");
  // The directory row disappears behind the file's back (foreign keys off, as a crashed writer might).
  ASSERT_TRUE(v.db().exec("PRAGMA foreign_keys = OFF;"));
  auto del = v.db().prepare("DELETE FROM nodes WHERE id = ?1");
  ASSERT_TRUE(del && del->bind(1, dir).run());
  ASSERT_TRUE(v.db().exec("PRAGMA foreign_keys = ON;"));

  auto r = run(v, 0);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(),
            "not found: node " + std::to_string(dir) + " not in volume " + std::to_string(v.id()));
  EXPECT_EQ(r.messages(), (std::vector<std::string>{"hashing", "hashed a"}));
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM file_hashes"), 1);
  EXPECT_TRUE(groups(v).empty());
  (void)orphan;
}

TEST(HashRun, ParentChainLimit) {
  // A node needs one lookup per level, at most 10,000: depth 9,999 resolves, depth 10,000 does not.
  Volume v;
  ASSERT_TRUE(v.db().exec("BEGIN"));
  std::optional<std::int64_t> parent;
  std::string dir;
  for (int depth = 0; depth <= 9998; ++depth) {
    parent = v.row(parent, "n", true, 0, depth);
    dir += depth ? "/n" : "n";
  }
  v.row(parent, "ok", false, 7, 9999);
  auto last_dir = v.row(parent, "m", true, 0, 9999);
  v.row(last_dir, "deep", false, 7, 10000);
  ASSERT_TRUE(v.db().exec("COMMIT"));

  auto r = run(v, 0);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "invalid argument: parent chain too deep or cyclic");
  // The first resolves (and, far too long a path to open, is skipped); the second ends the run.
  EXPECT_EQ(r.messages(), (std::vector<std::string>{"hashing", "skip " + dir + "/ok"}));
}

}  // namespace
