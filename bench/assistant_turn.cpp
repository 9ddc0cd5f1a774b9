// varnholme-assistant-turn ROOT [--hash-min-size N] [--runs N]: what the assistant costs on our side,
// over a real index of ROOT made by the scan command (and a hash run when --hash-min-size is given):
// each read tool as the agent loop runs it (the tool, then the result shaped and summarised), and
// whole chat turns against a loopback model that answers at once, so a turn's time is all framing,
// tools, events and loopback HTTP. Prints one JSON line; progress goes to standard error.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/dispatched.hpp"
#include "core/db/db.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/assistant/assistant_commands.hpp"
#include "desktop/assistant/chat.hpp"
#include "desktop/assistant/tool_runner.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "llm/tests/fake_llm_server.hpp"
#include "llm/tools.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using util::json;
using util::ordered_json;
namespace assistant = desktop::assistant;

// Everything runs in one throwaway data directory, in an order the later steps rely on. Commands
// sent through the dispatcher build the index, the tools are then called directly and timed
// against it, and the chat turns come last, once the model settings point at the fake server. The
// emitter callback and main share one Events object under its mutex, and main sleeps on its
// condition variable until the scan's final payload is there. A failed command ends the program
// with status 1, while an error inside a timed loop still leaves its time in the figures.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int fail(const std::string& text) {
  std::fprintf(stderr, "varnholme-assistant-turn: %s\n", text.c_str());
  return 1;
}

// Prints the failure itself, so callers only test for nullopt. The reply is parsed as JSON, so a
// bare string such as the job id from hash_start comes back as a json string, not an object.
std::optional<json> call(desktop::App& app, const std::string& name, const json& args) {
  auto got = bench::dispatched(app, name, args);
  if (!got) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), got.error().c_str());
    return std::nullopt;
  }
  return json::parse(*got);
}

// Takes the times by value because sorting reorders them. The list must not be empty, which holds
// because runs is at least 1. For an even count the median is the upper of the two middle values:
// 20 runs give index 10, the eleventh smallest.
ordered_json stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ordered_json{{"median_ms", ms[ms.size() / 2]}, {"min_ms", ms.front()}, {"max_ms", ms.back()}};
}

struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::optional<json> scan_finished;
  std::size_t count = 0;
};

// Polls until the job leaves "running" and "paused"; of the states that end the wait, only "done"
// gives true. The 200 ms sleep sets the grain of the hash time measured around it.
bool wait_job(desktop::App& app, const std::string& id) {
  for (;;) {
    auto s = call(app, "hash_status", {{"jobId", id}});
    if (!s) return false;
    if ((*s)["state"] != "running" && (*s)["state"] != "paused") return (*s)["state"] == "done";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

int main(int argc, char** argv) {
  core::db::configure_process();
  if (argc < 2) return fail("usage: varnholme-assistant-turn ROOT [--hash-min-size N] [--runs N]");
  // Empty means no hash run at all, which differs from 0: a given 0 still starts a run.
  std::optional<std::uint64_t> hash_min;
  int runs = 20;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--hash-min-size")
      hash_min = std::stoull(argv[i + 1]);
    else if (flag == "--runs")
      runs = std::max(1, std::stoi(argv[i + 1]));
    else
      return fail("unknown flag " + flag);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "varnholme-assistant-turn-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so the string has to be writable and the
  // path is built from it only afterwards.
  if (!::mkdtemp(tmpl.data())) return fail("mkdtemp failed");
  const std::filesystem::path data = tmpl;

  // Declared before app and so destroyed after it, because the emitter keeps a reference to it.
  Events events;
  desktop::App app(data);
  app.set_emitter([&](const std::string& name, const std::string& payload) {
    std::lock_guard l(events.m);
    ++events.count;
    if (name == "scan_finished") events.scan_finished = json::parse(payload);
    events.cv.notify_all();
    return true;
  });
  auto state = desktop::setup_app_state(app);
  if (!state) return fail(state.error());
  assistant::manage_assistant_state(app);

  // The index, made by the commands as the front end would.
  auto vol = call(app, "volume_add", {{"path", argv[1]}});
  if (!vol) return 1;
  const auto volume = (*vol)["id"].get<std::int64_t>();
  auto t0 = Clock::now();
  if (!call(app, "scan_start", {{"volumeId", volume}})) return 1;
  {
    std::unique_lock l(events.m);
    // The reply to scan_start does not mean the scan is over; the event does. The predicate also
    // covers a scan that finished before main got here, when no further notification may come.
    events.cv.wait(l, [&] { return events.scan_finished.has_value(); });
  }
  std::fprintf(stderr, "scan: %.1f s, %s\n", ms_since(t0) / 1000,
               util::dump((*events.scan_finished)["message"]).c_str());
  double hash_seconds = 0;
  if (hash_min) {
    t0 = Clock::now();
    auto id = call(app, "hash_start", {{"volumeId", volume}, {"minSize", *hash_min}});
    if (!id || !wait_job(app, id->get<std::string>())) return fail("hash run failed");
    hash_seconds = ms_since(t0) / 1000;
    std::fprintf(stderr, "hash: %.1f s\n", hash_seconds);
  }

  // What the folder view would report: the top level and its first 40 rows.
  auto& ui = *app.state<assistant::UiContextState>();
  assistant::ToolContext ctx{app, **state, ui, volume, std::nullopt};
  auto top = assistant::run_tool({"c", "get_children", json::object()}, ctx);
  if (!top) return fail(top.error());
  json rows = json::array();
  // Starting at -1 lets a folder with a count of 0 be chosen. The comparison is strict, so the
  // first of equals wins: counts 5, 9, 9 pick the second row. With no counted folder, widest stays
  // 0.
  std::int64_t widest = 0, widest_count = -1;
  for (const auto& r : *top) {
    // Only the copied rows stop at 40; the loop goes on, so the widest folder is sought among all
    // the rows returned.
    if (rows.size() < 40)
      rows.push_back({{"id", r["id"]}, {"name", r["name"]}, {"isDir", r["is_dir"]}, {"size", r["size"]}});
    if (r["is_dir"] == true && r["file_count"].is_number() && r["file_count"].get<std::int64_t>() > widest_count) {
      widest = r["id"];
      widest_count = r["file_count"];
    }
  }
  if (!call(app, "ui_context_set",
            {{"snapshot",
              {{"nav", "browse"},
               {"volumeId", volume},
               {"volumePath", argv[1]},
               {"hasIndex", true},
               {"visibleRows", rows}}}}))
    return 1;
  auto groups = assistant::run_tool({"c", "list_duplicates", json::object()}, ctx);
  // When the list failed or is empty, group id 0 is used, so dup_group_files is still called and
  // timed.
  const json group_id = groups && !groups->empty() ? (*groups)[0]["id"] : json(0);
  // Made once, outside the timing, because explain_draft below needs the id of an existing draft.
  auto drafted = assistant::run_tool(
      {"c", "propose_draft", {{"actions", {{{"kind", "mkdir"}, {"path", std::string(argv[1]) + "/new-folder"}}}}}},
      ctx);
  if (!drafted) return fail(drafted.error());

  // Each read tool as the loop runs it: the call, then the result shaped and summarised.
  const std::vector<std::pair<std::string, json>> reads = {
      {"get_app_state", json::object()},
      {"list_jobs", json::object()},
      {"list_volumes", json::object()},
      {"get_children", {{"parent_id", nullptr}}},
      {"get_children", {{"parent_id", widest}}},
      {"search_nodes", {{"q", "a"}}},
      {"search_nodes", {{"q", "no-such-name-anywhere"}}},
      {"search_nodes", {{"q", "e"}, {"min_size", 1073741824}}},
      {"find_duplicate_candidates", json::object()},
      {"list_duplicates", json::object()},
      {"dup_group_files", {{"group_id", group_id}}},
      {"scan_status", {{"job_id", "scan-1"}}},
      {"explain_draft", {{"draft_id", (*drafted)["draft_id"]}}},
  };
  ordered_json tools = ordered_json::array();
  for (const auto& [name, args] : reads) {
    std::vector<double> ms;
    std::size_t rows_out = 0, bytes_out = 0;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      auto r = assistant::run_tool({"c", name, args}, ctx);
      // A failed tool becomes an error object and goes through the same summary and dump, so its
      // row shows rows 1 and the size of the error text. For a success, rows and bytes are counted
      // after truncation, not on the tool's full result.
      json shaped = r ? llm::truncate_tool_result(std::move(*r)) : json{{"error", r.error()}};
      const std::string summary = llm::summarize_result(name, shaped);
      const std::string text = util::dump(shaped);
      // The clock stops before the counting below. Each run overwrites the counts, so the row
      // reports those of the last one.
      ms.push_back(ms_since(start));
      rows_out = shaped.is_array() ? shaped.size() : 1;
      bytes_out = text.size();
    }
    ordered_json row = {{"tool", name}, {"args", util::dump(args)}, {"rows", rows_out}, {"bytes", bytes_out}};
    row.update(stats(ms));
    tools.push_back(std::move(row));
    // Reads the row back from the array because row itself has just been moved from.
    std::fprintf(stderr, "%s %s: %s\n", name.c_str(), util::dump(args).c_str(), util::dump(tools.back()).c_str());
  }

  // Whole turns against a model that answers at once.
  fake::Server model;
  if (!call(app, "ai_settings_set", {{"baseUrl", model.root()}, {"model", "bench"}, {"apiKey", nullptr}})) return 1;
  auto turns = [&](bool with_tools) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      if (with_tools) {
        // A turn with tools queues two replies in order: the first asks for four tools, the second
        // is the closing text. A plain turn queues the text alone. Both are queued before the
        // clock starts.
        model.then(fake::streamed(
            {"", {{"get_app_state"}, {"get_children"}, {"search_nodes", R"({"q":"a"})"}, {"list_duplicates"}}}));
      }
      model.then(fake::streamed({"Özet: klasörler boyuta göre sıralandı."}));
      const auto start = Clock::now();
      // The bool prints as 0 or 1, so each turn gets its own id: "bench-0-3" for the fourth plain
      // turn, "bench-1-3" for the fourth with tools.
      auto r = assistant::chat_send(app, "bench-" + std::to_string(with_tools) + "-" + std::to_string(i), "incele");
      ms.push_back(ms_since(start));
      if (!r) std::fprintf(stderr, "turn: %s\n", r.error().c_str());
    }
    return stats(ms);
  };
  const ordered_json plain_turn = turns(false);
  const ordered_json tool_turn = turns(true);
  std::fprintf(stderr, "turn without tools: %s\nturn with four tools: %s\n", util::dump(plain_turn).c_str(),
               util::dump(tool_turn).c_str());

  std::printf("%s\n", util::dump(ordered_json{{"files", (*events.scan_finished)["files_seen"]},
                                              {"dirs", (*events.scan_finished)["dirs_seen"]},
                                              {"hash_seconds", hash_seconds},
                                              {"tools", tools},
                                              {"turn_without_tools", plain_turn},
                                              {"turn_with_four_tools", tool_turn}})
                          .c_str());
  // With an error_code, a failed removal does not throw, so it cannot change the exit status after
  // the result is printed.
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return 0;
}
