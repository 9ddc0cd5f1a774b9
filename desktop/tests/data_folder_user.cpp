// A second process on a data folder, as the tests start it: it runs the app's start-up over the folder
// and, when asked, one rescan through the real command, and says on standard output what happened,
// one line per step:
//   data_folder_user DIR start          "started" once start-up (and its clean-up) is done
//   data_folder_user DIR rescan ID      "started", "scan {job}" once the scan is under way, then
//                                       "finished {scan_finished payload}" when it has ended
// Exit status 0, or 2 with the error on standard error.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "core/db/db.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "util/json.hpp"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "data_folder_user: %s\n", why.c_str());
  return 2;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Finished {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> payload;
};

desktop::Outcome<std::string> call(desktop::App& app, const std::string& name, const util::json& args) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<desktop::Outcome<std::string>> got;
  desktop::dispatch(app, name, util::dump(args), [&](desktop::Outcome<std::string> a) {
    std::lock_guard l(m);
    got = std::move(a);
    cv.notify_all();
  });
  std::unique_lock l(m);
  cv.wait(l, [&] { return got.has_value(); });
  return *got;
}

}  // namespace

int main(int argc, char** argv) {
  core::db::configure_process();
  if (argc < 3) return fail("usage: data_folder_user DIR start|rescan [ID]");
  const std::string what = argv[2];
  auto finished = std::make_shared<Finished>();
  desktop::App app;
  app.set_data_dir(argv[1]);
  app.set_emitter([finished](const std::string& name, const std::string& payload) {
    if (name != "scan_finished") return true;
    std::lock_guard l(finished->m);
    finished->payload = payload;
    finished->cv.notify_all();
    return true;
  });
  auto state = desktop::setup_app_state(app);
  if (!state) return fail(state.error());
  if ((*state)->start_clean_up.valid()) (*state)->start_clean_up.wait();
  say("started");
  if (what == "start") return 0;
  if (what != "rescan" || argc < 4) return fail("unknown step " + what);

  auto job = call(app, "scan_start", {{"volumeId", std::atoll(argv[3])}});
  if (!job) return fail(job.error());
  say("scan " + util::json::parse(*job).get<std::string>());
  std::unique_lock l(finished->m);
  if (!finished->cv.wait_for(l, std::chrono::minutes(5), [&] { return finished->payload.has_value(); }))
    return fail("the scan never finished");
  say("finished " + *finished->payload);
  // The job's thread may still be returning from its last event: end without running destructors.
  std::_Exit(0);
}
