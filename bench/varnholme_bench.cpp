// Benchmark driver: one subcommand per measured operation, each printing one JSON line.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/apply/index_sync.hpp"
#include "core/db/aggregates.hpp"
#include "core/db/db.hpp"
#include "core/hash/groups.hpp"
#include "core/hash/run.hpp"
#include "core/scan/estimate.hpp"
#include "core/scan/walker.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Args = std::span<char*>;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "varnholme-bench: %s\n", text.c_str());
  return 1;
}

void print(const util::ordered_json& j) { std::printf("%s\n", util::dump(j).c_str()); }

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value below which a share q of the sorted times lie (nearest rank).
double rank(const std::vector<double>& sorted, double q) {
  const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(k, 1, sorted.size()) - 1];
}

// Runs fn `runs` times and prints its row count and the times in milliseconds: the median, the 99th
// percentile (the slowest run below 100 runs), the fastest and the slowest.
template <class Fn>
int timed_runs(int runs, Fn fn) {
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = fn();
    ms.push_back(seconds_since(t0) * 1000.0);
    if (!r) return fail(r.error().text());
    rows = r->size();
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  print({{"rows", rows},
         {"runs", runs},
         {"median_ms", median},
         {"p99_ms", rank(ms, 0.99)},
         {"min_ms", ms.front()},
         {"max_ms", ms.back()}});
  return 0;
}

// A trailing "--runs N" (default 100), taken off args.
std::optional<int> take_runs(Args& args) {
  if (args.size() >= 2 && std::string_view(args[args.size() - 2]) == "--runs") {
    auto n = parse_i64(args.back());
    if (!n || *n < 1 || *n > 100000) return std::nullopt;
    args = args.first(args.size() - 2);
    return static_cast<int>(*n);
  }
  return 100;
}

core::Result<core::Db> open_query(const char* path) {
  auto db = core::Db::open_for_query(path);
  if (!db) return db;
  if (auto m = db->migrate(); !m) return std::unexpected(m.error());
  return db;
}

int cmd_scan(Args args) {
  if (args.size() < 2) return fail("usage: scan ROOT DB [--workers N] [--exclude-hidden]");
  const std::filesystem::path root = args[0], file = args[1];
  core::scan::ScanOptions options = core::scan::ScanOptions::make(root);
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--workers" && i + 1 < args.size()) {
      auto n = parse_i64(args[++i]);
      if (!n || *n < 0) return fail("--workers takes a number");
      options.worker_count = static_cast<std::uint64_t>(*n);
    } else if (a == "--exclude-hidden") {
      options.include_hidden = false;
    } else {
      return fail("unknown option " + std::string(a));
    }
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);

  const auto t0 = Clock::now();
  auto db = core::Db::open(file);
  if (!db) return fail(db.error().text());
  if (auto m = db->migrate(); !m) return fail(m.error().text());
  if (auto v = db->upsert_volume_row(1, root.string(), std::nullopt, std::nullopt); !v) return fail(v.error().text());
  // Phase times go to standard error so the JSON line stays as it is.
  auto phase_start = Clock::now();
  std::string phase = "setup";
  auto on_progress = [&](const core::scan::ScanProgress& p) {
    if (p.phase == phase) return;
    std::fprintf(stderr, "phase %s: %.3f s\n", phase.c_str(), seconds_since(phase_start));
    phase = p.phase;
    phase_start = Clock::now();
  };
  auto stats = core::scan::scan_volume(*db, 1, options, core::CancelFlag(), std::nullopt, on_progress);
  std::fprintf(stderr, "phase %s: %.3f s\n", phase.c_str(), seconds_since(phase_start));
  if (!stats) return fail(stats.error().text());
  const double secs = seconds_since(t0);
  print({{"seconds", secs},
         {"items", stats->items},
         {"files", stats->files},
         {"dirs", stats->dirs},
         {"bytes", stats->bytes},
         {"errors", stats->errors},
         {"symlinks_skipped", stats->symlinks_skipped},
         {"hidden_skipped", stats->hidden_skipped},
         {"peak_rss_kb", peak_rss_kb()}});
  return 0;
}

int cmd_estimate(Args args) {
  if (args.size() != 1) return fail("usage: estimate ROOT");
  const auto t0 = Clock::now();
  auto total = core::scan::estimate_tree_bytes(core::scan::ScanOptions::make(args[0]), core::CancelFlag(), std::nullopt,
                                               nullptr);
  print({{"seconds", seconds_since(t0)}, {"bytes", total.value_or(0)}});
  return 0;
}

int cmd_children(Args args) {
  auto runs = take_runs(args);
  if (!runs || args.empty() || args.size() > 2) return fail("usage: children DB [PARENT_ID] [--runs N]");
  std::optional<std::int64_t> parent;
  if (args.size() == 2) {
    parent = parse_i64(args[1]);
    if (!parent) return fail("PARENT_ID must be a number");
  }
  auto db = open_query(args[0]);
  if (!db) return fail(db.error().text());
  return timed_runs(*runs, [&] { return db->get_children(1, parent); });
}

int cmd_search(Args args) {
  auto runs = take_runs(args);
  if (!runs || args.size() != 2) return fail("usage: search DB QUERY [--runs N]");
  auto db = open_query(args[0]);
  if (!db) return fail(db.error().text());
  return timed_runs(*runs, [&] { return db->search_nodes(1, args[1], std::nullopt, 500); });
}

// search_nodes against its one-statement form (the rows and their order), per query, one JSON line
// each: {"query":…,"rows":…,"same":…}. Exits 1 when any differs.
int cmd_search_check(Args args) {
  if (args.size() < 2) return fail("usage: search-check DB QUERY...");
  auto db = open_query(args[0]);
  if (!db) return fail(db.error().text());
  bool all_same = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto rows = db->search_nodes(1, args[i], std::nullopt, 500);
    if (!rows) return fail(rows.error().text());
    auto st = db->prepare(core::db::search_sql);
    if (!st) return fail(st.error().text());
    st->bind(1, std::int64_t{1}).bind(2, core::db::contains_pattern(args[i])).bind_null(3).bind(4, std::int64_t{500});
    std::vector<std::int64_t> want, got;
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error().text());
      if (!*more) break;
      want.push_back(st->col_i64(0));
    }
    for (const auto& r : *rows) got.push_back(r.id);
    all_same = all_same && got == want;
    print({{"query", args[i]}, {"rows", got.size()}, {"same", got == want}});
  }
  return all_same ? 0 : 1;
}

// Samples the process's resident memory from /proc every 10 ms until stopped, keeping the sample with
// the most: its total, its anonymous share (the heap) and its file-backed share (mapped index pages,
// libraries), and the phase named last before it.
class RssWatch {
 public:
  RssWatch() : thread_([this] { loop(); }) {}
  ~RssWatch() { stop(); }
  void phase(const char* name) { phase_.store(name); }
  void stop() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
    }
  }
  util::ordered_json figures() const {
    return {{"peak_rss_kb", peak_rss_kb()},
            {"sampled_peak_kb", peak_[0]},
            {"sampled_anon_kb", peak_[1]},
            {"sampled_file_kb", peak_[2]},
            {"sampled_phase", peak_phase_ ? peak_phase_ : ""}};
  }

 private:
  void loop() {
    while (!done_.load()) {
      std::FILE* f = std::fopen("/proc/self/status", "r");
      if (f) {
        long v[3] = {0, 0, 0};
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
          std::sscanf(line, "VmRSS: %ld", &v[0]);
          std::sscanf(line, "RssAnon: %ld", &v[1]);
          std::sscanf(line, "RssFile: %ld", &v[2]);
        }
        std::fclose(f);
        if (v[0] > peak_[0]) {
          std::copy(v, v + 3, peak_);
          peak_phase_ = phase_.load();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::atomic<const char*> phase_{"start"};
  std::atomic<bool> done_{false};
  long peak_[3] = {0, 0, 0};
  const char* peak_phase_ = nullptr;
  std::thread thread_;
};

// The duplicate finder over an index made by `scan` (volume 1), timed from the size buckets to the
// rebuilt groups.
int cmd_hash(Args args) {
  if (args.empty()) return fail("usage: hash DB [--min-size N] [--workers N] [--part-files N] [--whole-run-files N]");
  const std::filesystem::path file = args[0];
  std::uint64_t min_size = 0;  // as the duplicates screen starts
  core::hash::HashRunOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if ((a == "--min-size" || a == "--workers" || a == "--part-files" || a == "--whole-run-files") &&
        i + 1 < args.size()) {
      auto n = parse_i64(args[++i]);
      if (!n || *n < 0) return fail(std::string(a) + " takes a number");
      if (a == "--min-size") {
        min_size = static_cast<std::uint64_t>(*n);
      } else if (a == "--part-files") {
        options.part_files = static_cast<std::size_t>(std::max<std::int64_t>(*n, 1));
      } else if (a == "--whole-run-files") {
        options.whole_run_files = static_cast<std::size_t>(*n);
      } else {
        options.workers = static_cast<unsigned>(*n);
      }
    } else {
      return fail("unknown option " + std::string(a));
    }
  }
  if (!std::filesystem::exists(file)) return fail(file.string() + ": no such index (make it with `scan`)");
  auto db = core::Db::open(file);
  if (!db) return fail(db.error().text());
  if (auto m = db->migrate(); !m) return fail(m.error().text());
  auto volume = db->get_volume(1);
  if (!volume) return fail(volume.error().text());

  RssWatch rss;
  rss.phase("candidates, paths, samples");
  const auto t0 = Clock::now();
  core::hash::HashProgress last;
  auto processed = core::hash::hash_volume(
      *db, 1, volume->root_path, min_size, core::CancelFlag(),
      [&](const core::hash::HashProgress& p) {
        if (last.message.empty()) rss.phase("hashing, groups");
        last = p;
      },
      options);
  const double secs = seconds_since(t0);
  rss.stop();
  if (!processed) return fail(processed.error().text());
  auto groups = core::hash::list_dup_groups(*db, 1);
  if (!groups) return fail(groups.error().text());
  std::uint64_t reclaimable = 0;
  for (const auto& g : *groups) reclaimable += static_cast<std::uint64_t>(g.reclaimable);
  util::ordered_json out = {{"seconds", secs},
                            {"candidates", last.files_total},
                            {"hashed_bytes", last.bytes_done},
                            {"groups", groups->size()},
                            {"reclaimable", reclaimable}};
  const util::ordered_json memory = rss.figures();
  for (const auto& [k, v] : memory.items()) out[k] = v;
  print(out);
  return 0;
}

// Every duplicate group's files as absolute paths, one JSON line: {"groups":[[path,...],...]}.
int cmd_dups(Args args) {
  if (args.size() != 1) return fail("usage: dups DB");
  auto db = open_query(args[0]);
  if (!db) return fail(db.error().text());
  auto groups = core::hash::list_dup_groups(*db, 1);
  if (!groups) return fail(groups.error().text());
  util::ordered_json out = util::ordered_json::array();
  for (const auto& g : *groups) {
    auto files = core::hash::dup_group_files(*db, g.id);
    if (!files) return fail(files.error().text());
    util::ordered_json paths = util::ordered_json::array();
    for (const auto& f : *files) paths.push_back(f.path);
    out.push_back(std::move(paths));
  }
  print({{"groups", std::move(out)}});
  return 0;
}

// What storing a scan's rows costs SQLite alone: the node rows of an index made by `scan` copied into
// a fresh index file by one INSERT … SELECT with the node indexes absent, then those indexes built,
// as a scanner could at best do it on one connection. No walk, no binding, no progress.
int cmd_store(Args args) {
  if (args.size() != 2) return fail("usage: store SOURCE_DB DB");
  const std::filesystem::path source = args[0], file = args[1];
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  auto db = core::Db::open(file);
  if (!db) return fail(db.error().text());
  if (auto m = db->migrate(); !m) return fail(m.error().text());
  if (auto c = db->set_cache_size_kib(64 * 1024); !c) return fail(c.error().text());
  // As the scan does: one checkpoint at the end instead of one after each large commit.
  if (auto c = db->exec("PRAGMA wal_autocheckpoint = 0"); !c) return fail(c.error().text());
  std::vector<std::string> indexes;
  {
    auto st = db->prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'nodes' AND sql IS NOT NULL");
    if (!st) return fail(st.error().text());
    std::vector<std::string> names;
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error().text());
      if (!*row) break;
      names.push_back(st->col_text(0));
      indexes.push_back(st->col_text(1));
    }
    for (const auto& n : names)
      if (auto r = db->exec("DROP INDEX " + n); !r) return fail(r.error().text());
  }
  {
    auto st = db->prepare("ATTACH ?1 AS source");
    if (!st) return fail(st.error().text());
    st->bind(1, source.string());
    if (auto r = st->run(); !r) return fail(r.error().text());
  }
  if (auto r = db->exec("INSERT INTO volumes SELECT * FROM source.volumes"); !r) return fail(r.error().text());
  const auto t0 = Clock::now();
  if (auto r = db->exec("BEGIN; INSERT INTO nodes SELECT * FROM source.nodes ORDER BY id; COMMIT;"); !r)
    return fail(r.error().text());
  const double insert_s = seconds_since(t0);
  const auto t1 = Clock::now();
  for (const auto& sql : indexes)
    if (auto r = db->exec(sql); !r) return fail(r.error().text());
  const double index_s = seconds_since(t1);
  const auto t2 = Clock::now();
  if (auto r = db->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return fail(r.error().text());
  const double checkpoint_s = seconds_since(t2);
  auto rows = db->query_i64("SELECT COUNT(*) FROM nodes");
  if (!rows) return fail(rows.error().text());
  print({{"seconds", insert_s + index_s + checkpoint_s},
         {"insert_seconds", insert_s},
         {"index_seconds", index_s},
         {"checkpoint_seconds", checkpoint_s},
         {"rows", *rows}});
  return 0;
}

// The index clean-up after a trash: the node at REL_PATH of volume 1 and everything under it leave
// the index (the files on disk are not touched).
int cmd_forget(Args args) {
  if (args.size() != 2) return fail("usage: forget DB REL_PATH");
  auto db = core::Db::open(args[0]);
  if (!db) return fail(db.error().text());
  auto before = db->query_i64("SELECT COUNT(*) FROM nodes");
  if (!before) return fail(before.error().text());
  const auto t0 = Clock::now();
  if (auto s = core::apply::delete_by_rel_path(*db, 1, args[1]); !s) return fail(s.error().text());
  const double secs = seconds_since(t0);
  // A trash then rebuilds the volume's duplicate groups from the digests left.
  const auto t1 = Clock::now();
  if (auto s = core::apply::refresh_dup_groups(*db, 1); !s) return fail(s.error().text());
  const double groups_secs = seconds_since(t1);
  auto after = db->query_i64("SELECT COUNT(*) FROM nodes");
  if (!after) return fail(after.error().text());
  print({{"seconds", secs}, {"groups_seconds", groups_secs}, {"removed", *before - *after}});
  return 0;
}

// The follow-up of one trash action on the index: a copy of DB is made for each run, and the entry at
// REL_PATH of volume 1 leaves it through the clean-up a draft runs after trashing it (the file on disk
// is not touched). The same clean-up is then run again on the same copy, as each start repeats it for
// a draft left approved with a failed action: its entry is gone by then.
// {"runs":…,"trash_median_s":…,"again_median_s":…,"trash_s":[…],"again_s":[…],"removed":…}
int cmd_trash_sync(Args args) {
  const bool has_runs = args.size() >= 2 && std::string_view(args[args.size() - 2]) == "--runs";
  auto runs_flag = take_runs(args);
  if (args.size() != 2 || !runs_flag) return fail("usage: trash-sync DB REL_PATH [--runs N]");
  const std::string source = args[0];
  const std::string rel = args[1];
  const int runs = has_runs ? *runs_flag : 3;
  const std::string copy = source + ".trash-sync";
  std::vector<double> trash_s, again_s;
  std::int64_t removed = 0;
  for (int run = 0; run < runs; ++run) {
    std::error_code ec;
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(copy + end, ec);
    std::filesystem::copy_file(source, copy, ec);
    if (ec) return fail(ec.message());
    auto db = core::Db::open(copy);
    if (!db) return fail(db.error().text());
    auto volume = db->get_volume(1);
    if (!volume) return fail(volume.error().text());
    const std::string path = volume->root_path + "/" + rel;
    auto before = db->query_i64("SELECT COUNT(*) FROM nodes");
    if (!before) return fail(before.error().text());
    const auto t0 = Clock::now();
    if (auto s = core::apply::sync_index_after_trash(*db, path); !s) return fail(s.error().text());
    trash_s.push_back(seconds_since(t0));
    const auto t1 = Clock::now();
    if (auto s = core::apply::sync_index_after_trash(*db, path); !s) return fail(s.error().text());
    again_s.push_back(seconds_since(t1));
    auto after = db->query_i64("SELECT COUNT(*) FROM nodes");
    if (!after) return fail(after.error().text());
    removed = *before - *after;
  }
  std::error_code ec;
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(copy + end, ec);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  print({{"runs", runs},
         {"trash_median_s", median(trash_s)},
         {"again_median_s", median(again_s)},
         {"trash_s", trash_s},
         {"again_s", again_s},
         {"removed", removed}});
  return 0;
}

struct Command {
  const char* name;
  const char* usage;
  std::function<int(Args)> run;
};

// Add a subcommand by adding a row.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"scan", "scan ROOT DB [--workers N] [--exclude-hidden]", cmd_scan},
      {"estimate", "estimate ROOT", cmd_estimate},
      {"children", "children DB [PARENT_ID] [--runs N]", cmd_children},
      {"search", "search DB QUERY [--runs N]", cmd_search},
      {"search-check", "search-check DB QUERY...", cmd_search_check},
      {"hash", "hash DB [--min-size N] [--workers N] [--part-files N] [--whole-run-files N]", cmd_hash},
      {"dups", "dups DB", cmd_dups},
      {"store", "store SOURCE_DB DB", cmd_store},
      {"forget", "forget DB REL_PATH", cmd_forget},
      {"trash-sync", "trash-sync DB REL_PATH [--runs N]", cmd_trash_sync},
  };
  return table;
}

int usage() {
  std::fprintf(stderr, "usage: varnholme-bench COMMAND ...\n");
  for (const auto& c : commands()) std::fprintf(stderr, "  %s\n", c.usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  core::db::configure_process();
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  for (const auto& c : commands()) {
    if (name != c.name) continue;
    try {
      return c.run(Args(argv + 2, static_cast<std::size_t>(argc - 2)));
    } catch (const std::exception& ex) {
      return fail(ex.what());
    }
  }
  return usage();
}
