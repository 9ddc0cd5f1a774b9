// What a read costs when it switches the shared query connection to another folder's index, and
// what the check that an index is its folder's adds. Reads of two folders take turns, so every read
// opens, migrates and reads an index and closes the other one ("switch", as the app reads); "check"
// is the comparison of an index's own row with the registry's alone, paid on the first switch to an
// index file (later switches to the same file remember it). One JSON line:
//   varnholme-index-switch [ROUNDS]
//   {"rounds":…,"switch_median_us":…,"check_median_us":…,"check_share":…,"load":"…"}
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/indexes/data_layout.hpp"
#include "desktop/indexes/query_cache.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  char tmpl[] = "/tmp/varnholme-index-switch-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path data_dir = fs::path(tmpl) / "data";
  auto registry = desktop::init_registry(data_dir);
  if (!registry) {
    std::fprintf(stderr, "%s\n", registry.error().c_str());
    return 1;
  }
  const desktop::DataLayout layout{*registry, data_dir};
  std::int64_t ids[2];
  for (int i = 0; i < 2; ++i) {
    auto reg = layout.open_registry();
    ids[i] = reg->insert_volume("/srv/folder-" + std::to_string(i)).value();
    if (!layout.reset_volume_index(reg->get_volume(ids[i]).value())) return 1;
  }
  std::vector<double> switches, checks;
  for (int r = 0; r < rounds; ++r) {
    const std::int64_t id = ids[r % 2];
    const fs::path path = layout.volume_index_path(id);
    auto t0 = Clock::now();
    auto read = desktop::run_with_volume_index_at(id, path, [&](core::Db& db) { return db.get_children(id, {}); });
    auto t1 = Clock::now();
    if (!read) return 1;
    switches.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    auto db = core::Db::open_for_query(path);
    if (!db) return 1;
    t0 = Clock::now();
    const auto owner = desktop::index_owner(layout, id, *db);
    t1 = Clock::now();
    if (owner != desktop::IndexOwner::Same) return 1;
    checks.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  desktop::close_query_cache();
  fs::remove_all(tmpl);
  const double sw = median(switches), ch = median(checks);
  std::printf(
      "{\"rounds\":%d,\"switch_median_us\":%.0f,\"check_median_us\":%.0f,\"check_share\":%.2f,\"load\":\"%s\"}\n",
      rounds, sw, ch, sw > 0 ? ch / sw : 0, load_average().c_str());
  return 0;
}
