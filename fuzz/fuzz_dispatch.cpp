// The command dispatcher as the page reaches it: the first line is the command's name, the rest its
// argument text. Commands act on real files, so this target runs only inside a sandbox folder
// as an unprivileged user (fuzz/run does both): it refuses to start as root or without
// VARNHOLME_FUZZ_SANDBOX, and its data directory and HOME are inside that folder.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "fuzz_support.hpp"

namespace {

desktop::App& app() {
  static desktop::App* instance = [] {
    const char* sandbox = std::getenv("VARNHOLME_FUZZ_SANDBOX");
    if (::geteuid() == 0 || !sandbox || !*sandbox) {
      std::fprintf(stderr, "fuzz_dispatch: run it through fuzz/run (sandbox folder, unprivileged user)\n");
      std::abort();
    }
    auto* a = new desktop::App();
    a->set_data_dir(std::filesystem::path(sandbox) / "data");
    a->set_emitter([](const std::string&, const std::string&) { return true; });
    if (!desktop::setup_app_state(*a)) std::abort();
    return a;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  const std::size_t nl = in.find('\n');
  const std::string name(in.substr(0, nl));
  const std::string args(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

  // Asynchronous commands answer from a pool worker: wait, so runs do not pile up.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto answered = std::make_shared<bool>(false);
  desktop::dispatch(app(), name, args, [state, answered](desktop::Outcome<std::string>) {
    std::lock_guard lock(state->first);
    *answered = true;
    state->second.notify_all();
  });
  std::unique_lock lock(state->first);
  state->second.wait_for(lock, std::chrono::seconds(30), [&] { return *answered; });
  return 0;
}
