#include "desktop/bridge/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "desktop/app/failure_text.hpp"
#include "desktop/assistant/assistant_commands.hpp"
#include "desktop/bridge/worker_pool.hpp"
#include "desktop/indexes/data_layout.hpp"

namespace desktop {

namespace {

const CommandTable& table() {
  static const CommandTable t = [] {
    CommandTable built;
    add_core_commands(built);
    assistant::add_assistant_commands(built);
    telemetry::add_telemetry_commands(built);
    return built;
  }();
  return t;
}

// Guarantees one reply per invocation, whatever the handler or the pool does.
class OnceReply {
 public:
  explicit OnceReply(Reply reply) : reply_(std::move(reply)) {}
  void operator()(Outcome<std::string> answer) {
    if (done_.exchange(true)) return;
    try {
      reply_(std::move(answer));
    } catch (...) {
      // The shell's reply path failed; nothing is left to tell.
    }
  }

 private:
  Reply reply_;
  std::atomic<bool> done_{false};
};

// A write the data folder's disk refused is told in the page's words, whichever command met it.
Outcome<std::string> in_page_words(const App& app, Outcome<std::string> answer) {
  if (answer) return answer;
  if (auto text = storage_refusal_text(app.data_dir(), answer.error())) return std::unexpected(std::move(*text));
  return answer;
}

Outcome<std::string> run_guarded(const Command& cmd, App& app, const Args& args, const std::string& failure_label) {
  try {
    return in_page_words(app, cmd.run(app, args));
  } catch (...) {
    // A library's own text ("[json.exception.type_error.302] ...") tells the user nothing and shows
    // internals: it goes to the log, the page gets the boundary's own words.
    std::fprintf(stderr, "varnholme: command %s failed: %s\n", args.command().c_str(),
                 failure_text(std::current_exception()).c_str());
    if (failure_label.empty()) return std::unexpected(fmt::format("command {} failed unexpectedly", args.command()));
    return std::unexpected(fmt::format("{}: the task failed unexpectedly", failure_label));
  }
}

}  // namespace

Outcome<std::string> answer_json(const util::ordered_json& value) { return util::dump(value); }
Outcome<std::string> answer_null() { return std::string("null"); }

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  names.reserve(table().size());
  for (const auto& [name, cmd] : table()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

void dispatch(App& app, const std::string& name, const std::string& args_json, Reply reply) {
  dispatch_with(table(), app, name, args_json, std::move(reply));
}

void dispatch_with(const CommandTable& t, App& app, const std::string& name, const std::string& args_json,
                   Reply reply) {
  auto once = std::make_shared<OnceReply>(std::move(reply));
  auto it = t.find(name);
  if (it == t.end()) {
    (*once)(std::unexpected(fmt::format("Command {} not found", name)));
    return;
  }
  const Command& cmd = it->second;
  if (!cmd.async) {
    Args args(name, args_json);
    (*once)(run_guarded(cmd, app, args, {}));
    return;
  }
  App handle = app;
  WorkerPool& pool = cmd.model_server ? WorkerPool::model_server() : WorkerPool::shared();
  const bool queued = pool.submit([handle, name, args_json, once, cmd]() mutable {
    Args args(name, args_json);
    (*once)(run_guarded(cmd, handle, args, cmd.failure_label));
  });
  if (!queued) (*once)(std::unexpected(fmt::format("{}: could not start a worker", cmd.failure_label)));
}

}  // namespace desktop
