#pragma once
// Runs one tool call of the model against the real engine: the index, the duplicate finder, the
// drafts and the job registry. Every failure is a plain text the model reads; nothing here changes
// a file on disk: propose_draft only stores a draft (every path through the allow-list), never
// approves or applies one.
//
// Thread: the chat turn's. Holds the job-registry lock only inside list_jobs and the status tools,
// the query-cache lock only for one index read, never both.
#include <cstdint>
#include <optional>
#include <string>

#include "core/draft/action.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/app/texts.hpp"
#include "desktop/assistant/agent_loop.hpp"
#include "desktop/assistant/ui_context.hpp"
#include "llm/llm.hpp"

namespace desktop::assistant {

inline constexpr std::uint64_t kDefaultMinSize = 1048576;
inline constexpr std::size_t kSearchLimit = 500;

// What every tool call of one turn shares. The tools may change turn_volume (select_volume) and
// turn_draft_id (propose_draft); the turn reads both at its end.
struct ToolContext {
  App app;
  AppState& app_state;
  UiContextState& ui_state;
  std::optional<std::int64_t> turn_volume;
  std::optional<std::string> turn_draft_id;
};

// The tool's JSON result or its error text ("tool denied: {}", "{} required", "actions[{}]: ...",
// the engine's display texts, "unknown job {}", the no-index text, the job starters' texts).
// Silent limits: get_children answers at most 2,500 rows, search_nodes 500; candidates, groups and
// group files come whole (the loop cuts what the model reads). list_jobs and the status tools' lists
// hold the newest 50 jobs and then a marker of how many were left out. start_scan and start_hash
// answer the volume's live job of that kind when there is one. Never waits for a job.
ToolResult run_tool(const llm::ToolCall& call, ToolContext& ctx);

// ---- argument readers (an absent key and a value of the wrong type read alike) ----
std::expected<std::int64_t, std::string> arg_i64(const util::json& args, const std::string& key);
// A string as is, or an integer as its decimal text.
std::expected<std::string, std::string> arg_str(const util::json& args, const std::string& key);
std::optional<std::int64_t> arg_opt_i64(const util::json& args, const std::string& key);
// A negative integer reads as 0.
std::optional<std::uint64_t> arg_opt_u64(const util::json& args, const std::string& key);
// "job_id", else "jobId".
std::optional<std::string> arg_job_id(const util::json& args);

// The "actions" argument of propose_draft as engine actions, or "actions must be an array",
// "actions[{}]: missing kind", "actions[{}]: unknown kind {}", "actions[{}]: {} required".
std::expected<std::vector<core::draft::Action>, std::string> parse_actions(const util::json& value);

// The assistant's job starters: the same jobs as the commands', without usage events; scans always
// index hidden entries.
std::expected<std::string, std::string> spawn_scan(std::int64_t volume_id, const App& app, AppState& state);
std::expected<std::string, std::string> spawn_hash(std::int64_t volume_id, std::uint64_t min_size, const App& app,
                                                   AppState& state);

}  // namespace desktop::assistant
