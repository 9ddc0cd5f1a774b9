// varnholme-load: the app's own memory and the window's answers while a scan or a duplicate run of a
// large tree goes on, through the real dispatcher over a data directory of its own.
//
//   varnholme-load scan ROOT DATA [--clients N] [--pause-ms M]
//       a new data directory DATA (must not exist), the folder ROOT added and scanned as scan_start does
//   varnholme-load rescan DATA [--clients N] [--pause-ms M]
//       volume 1 of DATA scanned again: reads answer from the index in place while the new one is written
//   varnholme-load hash DATA [--clients N] [--pause-ms M]
//       the duplicate run of volume 1 of DATA (minimum size 0, as the duplicates screen starts it)
//   varnholme-load reads DATA
//       a fresh process reading as the window does: a name search, the duplicate list, the files of the
//       group of the most files
//   varnholme-load searches DATA [--rounds N]
//       the clients' name searches alone, with nothing else running, each text N times (default 5)
//       after a first search that reads the names: the median of each
//
// While a job runs, N clients (default 2) ask what the window asks: the volume's top level, a folder
// met in an earlier answer, a name search, each followed by a pause of M ms (default 50). Every answer
// is timed from the call to the reply. The process's memory is sampled from /proc every 20 ms: the
// anonymous share (the app's own: heap, SQLite's page caches, thread stacks) apart from the file-backed
// share (mapped index pages and libraries, which are the kernel's page cache). One JSON line.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/dispatched.hpp"
#include "core/db/db.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int fail(const std::string& text) {
  std::fprintf(stderr, "varnholme-load: %s\n", text.c_str());
  return 1;
}

desktop::Outcome<std::string> call(desktop::App& app, const std::string& name, const util::json& args) {
  return bench::dispatched(app, name, args);
}

struct Memory {
  long rss = 0, anon = 0, file = 0;  // KiB
};

Memory memory_now() {
  Memory m;
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return m;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::sscanf(line, "VmRSS: %ld", &m.rss);
    std::sscanf(line, "RssAnon: %ld", &m.anon);
    std::sscanf(line, "RssFile: %ld", &m.file);
  }
  std::fclose(f);
  return m;
}

// The largest of each share over the run, with the job's message at the anonymous peak.
class MemoryWatch {
 public:
  MemoryWatch() : thread_([this] { loop(); }) {}
  ~MemoryWatch() { stop(); }
  void phase(std::string p) {
    std::lock_guard l(m_);
    phase_ = std::move(p);
  }
  std::string phase_now() const {
    std::lock_guard l(m_);
    return phase_;
  }
  void stop() {
    if (!thread_.joinable()) return;
    done_ = true;
    thread_.join();
  }
  util::ordered_json figures() const {
    return {{"peak_anon_mb", peak_.anon / 1024},
            {"peak_file_mb", peak_.file / 1024},
            {"peak_rss_mb", peak_.rss / 1024},
            {"anon_peak_phase", anon_phase_}};
  }

 private:
  void loop() {
    while (!done_) {
      const Memory now = memory_now();
      {
        std::lock_guard l(m_);
        if (now.anon > peak_.anon) {
          peak_.anon = now.anon;
          anon_phase_ = phase_;
        }
        peak_.file = std::max(peak_.file, now.file);
        peak_.rss = std::max(peak_.rss, now.rss);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  mutable std::mutex m_;
  std::string phase_ = "start", anon_phase_;
  Memory peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What the clients search for in turn: from a one-letter text to one that matches nothing.
const char* const kTerms[] = {"IMG", "rapor", "a", "Zq9x", ".jpg", "2019", "notlar", "e"};

// The window's reads while a job runs, from `clients` threads until stopped.
class Clients {
 public:
  Clients(desktop::App& app, std::int64_t volume, int clients, int pause_ms, const MemoryWatch& memory)
      : app_(app), volume_(volume), memory_(memory) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, i, pause_ms] { loop(i, pause_ms); });
  }
  ~Clients() { stop(); }
  void stop() {
    done_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  util::ordered_json figures() const {
    std::lock_guard l(m_);
    util::ordered_json out;
    for (const auto& [kind, ms] : {std::pair{"children", children_}, std::pair{"search", search_}}) {
      std::vector<double> s = ms;
      std::sort(s.begin(), s.end());
      auto rank = [&](double q) {
        if (s.empty()) return 0.0;
        const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(s.size())));
        return s[std::clamp<std::size_t>(k, 1, s.size()) - 1];
      };
      out[kind] = {{"answered", s.size()},
                   {"p50_ms", rank(0.5)},
                   {"p99_ms", rank(0.99)},
                   {"max_ms", s.empty() ? 0.0 : s.back()}};
    }
    out["errors"] = errors_;
    // The slowest answers, when they came and what the job said then: which part of a job they meet.
    std::vector<Slow> slow = slowest_;
    std::sort(slow.begin(), slow.end(), [](const Slow& a, const Slow& b) { return a.ms > b.ms; });
    slow.resize(std::min<std::size_t>(slow.size(), 12));
    out["slowest"] = util::ordered_json::array();
    for (const auto& w : slow)
      out["slowest"].push_back({{"what", w.what}, {"ms", w.ms}, {"at_s", w.at_s}, {"phase", w.phase}});
    return out;
  }

 private:
  void loop(int seed, int pause_ms) {
    std::mt19937_64 rng(static_cast<unsigned>(seed) * 7919u + 1u);
    std::size_t term = static_cast<std::size_t>(seed);
    while (!done_) {
      std::optional<std::int64_t> parent;
      {
        std::lock_guard l(m_);
        if (!folders_.empty() && rng() % 4 != 0) parent = folders_[rng() % folders_.size()];
      }
      util::json args = {{"volumeId", volume_}};
      if (parent) args["parentId"] = *parent;
      timed("query_children", args, children_);
      timed("query_search", {{"volumeId", volume_}, {"q", kTerms[term++ % std::size(kTerms)]}}, search_);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }

  void timed(const char* name, const util::json& args, std::vector<double>& into) {
    const auto t0 = Clock::now();
    auto got = call(app_, name, args);
    const double ms = since(t0) * 1000.0;
    std::lock_guard l(m_);
    into.push_back(ms);
    if (ms >= 250.0)
      slowest_.push_back({name, ms, std::chrono::duration<double>(t0 - started_).count(), memory_.phase_now()});
    if (!got) {
      // An index not made yet is what the window meets at the start of a first scan.
      if (got.error().find("henüz tarama indeksi yok") == std::string::npos) ++errors_;
      return;
    }
    if (std::string_view(name) != "query_children") return;
    const auto rows = util::json::parse(*got, nullptr, false);
    if (!rows.is_array()) return;
    for (const auto& r : rows)
      if (r.value("is_dir", false) && folders_.size() < 20000) folders_.push_back(r["id"].get<std::int64_t>());
  }

  struct Slow {
    std::string what;
    double ms, at_s;
    std::string phase;
  };
  desktop::App& app_;
  std::int64_t volume_;
  const MemoryWatch& memory_;
  const Clock::time_point started_ = Clock::now();
  std::vector<Slow> slowest_;
  std::atomic<bool> done_{false};
  mutable std::mutex m_;
  std::vector<std::int64_t> folders_;
  std::vector<double> children_, search_;
  long errors_ = 0;
  std::vector<std::thread> threads_;
};

struct Options {
  int clients = 2;
  int pause_ms = 50;
};

std::optional<Options> options(const std::vector<std::string>& rest) {
  Options o;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i + 1 >= rest.size()) return std::nullopt;
    const int v = std::atoi(rest[i + 1].c_str());
    if (rest[i] == "--clients" && v >= 0) {
      o.clients = v;
    } else if (rest[i] == "--pause-ms" && v >= 0) {
      o.pause_ms = v;
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return o;
}

struct Session {
  explicit Session(const std::filesystem::path& data) : app(data) {
    app.set_emitter([this](const std::string& name, const std::string& payload) {
      if (name == "scan_finished") {
        std::lock_guard l(m);
        finished = util::json::parse(payload);
        cv.notify_all();
      }
      return true;
    });
  }
  desktop::App app;
  std::mutex m;
  std::condition_variable cv;
  std::optional<util::json> finished;
};

void print(util::ordered_json out, const MemoryWatch& memory, const Clients& clients) {
  const util::ordered_json figures = memory.figures();
  for (const auto& [k, v] : figures.items()) out[k] = v;
  out["queries"] = clients.figures();
  std::printf("%s\n", util::dump(out).c_str());
}

// A first scan of ROOT into a new DATA, or (no ROOT) volume 1 of DATA scanned again.
int run_scan(const std::optional<std::string>& root, const std::filesystem::path& data, const Options& o) {
  if (root && std::filesystem::exists(data)) return fail(data.string() + " exists; give a new data directory");
  MemoryWatch memory;
  Session s(data);
  if (auto r = desktop::setup_app_state(s.app); !r) return fail(r.error());
  std::int64_t id = 1;
  if (root) {
    auto vol = call(s.app, "volume_add", {{"path", *root}});
    if (!vol) return fail(vol.error());
    id = util::json::parse(*vol)["id"].get<std::int64_t>();
  }
  memory.phase("scan");
  const auto t0 = Clock::now();
  if (auto job = call(s.app, "scan_start", {{"volumeId", id}}); !job) return fail(job.error());
  Clients clients(s.app, id, o.clients, o.pause_ms, memory);
  {
    std::unique_lock l(s.m);
    s.cv.wait(l, [&] { return s.finished.has_value(); });
  }
  const double secs = since(t0);
  memory.phase("after");
  clients.stop();
  memory.stop();
  print({{"job", root ? "scan" : "rescan"},
         {"seconds", secs},
         {"files", (*s.finished)["files_seen"]},
         {"dirs", (*s.finished)["dirs_seen"]},
         {"cancelled", (*s.finished)["cancelled"]}},
        memory, clients);
  return 0;
}

int run_hash(const std::filesystem::path& data, const Options& o) {
  MemoryWatch memory;
  Session s(data);
  if (auto r = desktop::setup_app_state(s.app); !r) return fail(r.error());
  memory.phase("hash");
  const auto t0 = Clock::now();
  auto job = call(s.app, "hash_start", {{"volumeId", 1}, {"minSize", 0}});
  if (!job) return fail(job.error());
  const std::string job_id = util::json::parse(*job).get<std::string>();
  Clients clients(s.app, 1, o.clients, o.pause_ms, memory);
  util::json status;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // as the duplicates screen polls
    auto st = call(s.app, "hash_status", {{"jobId", job_id}});
    if (!st) return fail(st.error());
    status = util::json::parse(*st);
    if (status.value("message", "") != "") {
      // Twelve bytes, not cutting a character of the file name the message carries.
      std::string m = status["message"].get<std::string>();
      std::size_t cut = std::min<std::size_t>(m.size(), 12);
      while (cut < m.size() && (static_cast<unsigned char>(m[cut]) & 0xC0) == 0x80) --cut;
      memory.phase(m.substr(0, cut));
    }
    if (status["state"] != "running" && status["state"] != "paused") break;
  }
  const double secs = since(t0);
  clients.stop();
  memory.stop();
  auto groups = call(s.app, "dup_list", {{"volumeId", 1}});
  print({{"job", "hash"},
         {"seconds", secs},
         {"state", status["state"]},
         {"groups", groups ? util::json::parse(*groups).size() : 0}},
        memory, clients);
  return 0;
}

// The group of the most files in a duplicate list's text, and the number of groups: read off the text
// as the web page would get it, rather than parsed into values that would stay in this process's
// memory and be counted as the app's.
struct ListFigures {
  std::size_t groups = 0;
  std::optional<long long> largest;  // its id
};

ListFigures list_figures(const std::string& text) {
  ListFigures out;
  long long most = -1;
  for (std::size_t at = text.find("{\"id\":"); at != std::string::npos; at = text.find("{\"id\":", at + 1)) {
    ++out.groups;
    const long long id = std::atoll(text.c_str() + at + 6);
    const std::size_t count_at = text.find("\"file_count\":", at);
    if (count_at == std::string::npos) break;
    const long long count = std::atoll(text.c_str() + count_at + 13);
    if (count > most) most = count, out.largest = id;
  }
  return out;
}

int run_reads(const std::filesystem::path& data) {
  Session s(data);
  if (auto r = desktop::setup_app_state(s.app); !r) return fail(r.error());
  util::ordered_json steps = util::ordered_json::array();
  // After each step, with the answer's text still held as the app holds it until the page has it, and
  // the step's own peak (what it built on the way to the answer).
  auto timed = [&](const char* what, const char* name, const util::json& args) -> desktop::Outcome<std::string> {
    MemoryWatch during;
    const auto t0 = Clock::now();
    auto got = call(s.app, name, args);
    const double ms = since(t0) * 1000.0;
    during.stop();
    const Memory m = memory_now();
    const auto peak = during.figures();
    steps.push_back({{"after", what},
                     {"ms", ms},
                     {"anon_mb", m.anon / 1024},
                     {"file_mb", m.file / 1024},
                     {"peak_anon_mb", std::max<long>(peak["peak_anon_mb"].get<long>(), m.anon / 1024)}});
    return got;
  };
  const Memory start = memory_now();
  steps.push_back({{"after", "start"}, {"ms", 0}, {"anon_mb", start.anon / 1024}, {"file_mb", start.file / 1024}});
  if (auto r = timed("children", "query_children", {{"volumeId", 1}}); !r) return fail(r.error());
  if (auto r = timed("first search", "query_search", {{"volumeId", 1}, {"q", "IMG"}}); !r) return fail(r.error());
  if (auto r = timed("second search", "query_search", {{"volumeId", 1}, {"q", "a"}}); !r) return fail(r.error());
  ListFigures list;
  {
    auto groups = timed("duplicate list", "dup_list", {{"volumeId", 1}});
    if (!groups) return fail(groups.error());
    list = list_figures(*groups);
  }
  if (list.largest)
    if (auto r = timed("largest group's files", "dup_group_files", {{"volumeId", 1}, {"groupId", *list.largest}}); !r)
      return fail(r.error());
  std::printf("%s\n",
              util::dump(util::ordered_json{{"job", "reads"}, {"groups", list.groups}, {"steps", steps}}).c_str());
  return 0;
}

int run_searches(const std::filesystem::path& data, int rounds) {
  Session s(data);
  if (auto r = desktop::setup_app_state(s.app); !r) return fail(r.error());
  auto search = [&](const char* q) -> std::optional<double> {
    const auto t0 = Clock::now();
    if (auto r = call(s.app, "query_search", {{"volumeId", 1}, {"q", q}}); !r) return std::nullopt;
    return since(t0) * 1000.0;
  };
  const auto first = search("IMG");
  if (!first) return fail("the first search failed");
  util::ordered_json out = {{"job", "searches"}, {"rounds", rounds}, {"first_ms", *first}};
  for (const char* q : kTerms) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      const auto t = search(q);
      if (!t) return fail(std::string("search failed: ") + q);
      ms.push_back(*t);
    }
    std::sort(ms.begin(), ms.end());
    out["median_ms"][q] = ms[ms.size() / 2];
  }
  std::printf("%s\n", util::dump(out).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::db::configure_process();  // as the app's main does
  std::vector<std::string> a(argv + 1, argv + argc);
  const char* usage =
      "usage: varnholme-load scan ROOT DATA [--clients N] [--pause-ms M] | rescan DATA [--clients N] [--pause-ms M] | "
      "hash DATA [--clients N] [--pause-ms M] | reads DATA | searches DATA [--rounds N]";
  if (a.size() >= 3 && a[0] == "scan") {
    auto o = options({a.begin() + 3, a.end()});
    if (!o) return fail(usage);
    return run_scan(a[1], a[2], *o);
  }
  if (a.size() >= 2 && a[0] == "rescan") {
    auto o = options({a.begin() + 2, a.end()});
    if (!o) return fail(usage);
    return run_scan(std::nullopt, a[1], *o);
  }
  if (a.size() >= 2 && a[0] == "hash") {
    auto o = options({a.begin() + 2, a.end()});
    if (!o) return fail(usage);
    return run_hash(a[1], *o);
  }
  if (a.size() == 2 && a[0] == "reads") return run_reads(a[1]);
  if (a.size() >= 2 && a[0] == "searches") {
    int rounds = 5;
    if (a.size() == 4 && a[2] == "--rounds") rounds = std::atoi(a[3].c_str());
    if (rounds < 1 || (a.size() != 2 && a.size() != 4)) return fail(usage);
    return run_searches(a[1], rounds);
  }
  return fail(usage);
}
