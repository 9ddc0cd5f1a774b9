// varnholme-first-scan ROOT: the whole first-scan job of a new volume, as the command scan_start runs it (size
// estimate, index reset, parallel walk, roll-up, registry stamp), through the real dispatcher over a
// fresh data directory. Prints one JSON line; the estimate's share goes to standard error.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "bench/dispatched.hpp"
#include "core/db/db.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Takes two marks from a single starting time: the end of the estimate, noted by the emitter
// callback, and the end of the scan, noted by main when it wakes. The callback and main share the
// results under one mutex, and the condition variable tells main that the final payload has
// arrived. The volume is added before the clock starts, so its cost is left out.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int fail(const std::string& text) {
  std::fprintf(stderr, "varnholme-first-scan: %s\n", text.c_str());
  return 1;
}

std::optional<std::string> call(desktop::App& app, const std::string& name, const util::json& args) {
  auto got = bench::dispatched(app, name, args);
  if (!got) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), got.error().c_str());
    return std::nullopt;
  }
  return *got;
}

}  // namespace

int main(int argc, char** argv) {
  core::db::configure_process();  // as the app's main does
  if (argc != 2) return fail("usage: varnholme-first-scan ROOT");
  std::string tmpl = (std::filesystem::temp_directory_path() / "varnholme-first-scan-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail("mkdtemp failed");
  const std::filesystem::path data = tmpl;

  // Declared before app so that they outlive it; the emitter captures them by reference.
  std::mutex m;
  std::condition_variable cv;
  std::optional<util::json> finished;
  std::optional<double> estimate_done;
  Clock::time_point t0;
  desktop::App app(data);
  app.set_emitter([&](const std::string& name, const std::string& payload) {
    std::lock_guard l(m);
    // Takes the first progress event whose text lacks a null bytes_total: after two events with
    // null, a third with 5000 sets the mark, and later ones leave it alone. The match is on raw
    // text, so it relies on the payload having no space after the colon.
    if (name == "job_progress" && !estimate_done && payload.find("\"bytes_total\":null") == std::string::npos) {
      estimate_done = since(t0);
    }
    if (name == "scan_finished") finished = util::json::parse(payload);
    cv.notify_all();
    return true;
  });
  if (auto s = desktop::setup_app_state(app); !s) return fail(s.error());
  auto vol = call(app, "volume_add", {{"path", argv[1]}});
  if (!vol) return 1;
  const auto id = util::json::parse(*vol)["id"].get<std::int64_t>();

  // Set before the command goes out, since the emitter measures from it.
  t0 = Clock::now();
  if (!call(app, "scan_start", {{"volumeId", id}})) return 1;
  std::unique_lock l(m);
  // Returns at once if the scan has already finished. The lock is then kept while the results are
  // read, so the emitter cannot change them meanwhile.
  cv.wait(l, [&] { return finished.has_value(); });
  const double secs = since(t0);
  // Prints 0 when no progress event set the mark.
  std::fprintf(stderr, "estimate: %.3f s\n", estimate_done.value_or(0.0));
  std::printf("%s\n", util::dump(util::ordered_json{{"seconds", secs},
                                                    {"estimate_seconds", estimate_done.value_or(0.0)},
                                                    {"files", (*finished)["files_seen"]},
                                                    {"dirs", (*finished)["dirs_seen"]},
                                                    {"message", (*finished)["message"]}})
                          .c_str());
  l.unlock();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  // A cancelled scan still prints its JSON line, but exits with 1 so a calling script can tell.
  return (*finished)["cancelled"].get<bool>() ? 1 : 0;
}
