#pragma once
// The agent loop of one assistant turn: asks the model, runs the tools it requests, hands their
// shaped results back, and stops when the model answers without tools or after 8 rounds.
//
// Thread: runs wholly on the caller's thread and calls every callback there, in order; it holds no
// lock. cancel_requested may turn true at any time from another thread; it is read only at the
// checks (before each round, after each answer, before each tool call).
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/texts.hpp"
#include "llm/llm.hpp"
#include "llm/openai.hpp"

namespace desktop::assistant {

inline constexpr int kMaxModelRounds = 8;
// Tool calls run from one model answer, so one answer cannot start thousands of jobs. Each further call
// kept (llm::kMaxToolCallsKept) is refused like a denied one: it does not run, it is answered with
// tool_call_limit_text(), and it enters the trace with ok false between its own ToolStart and ToolDone.
inline constexpr std::size_t kMaxToolCallsPerAnswer = 16;
static_assert(kMaxToolCallsPerAnswer < llm::kMaxToolCallsKept);
// "not run: at most 16 tool calls are run from one answer; request the rest in the next answer"
std::string tool_call_limit_text();
// The same for the last call kept from an answer that held `left_out` further calls; those are neither
// echoed nor answered one by one, so a flood of calls costs the conversation no more than this text.
std::string tool_call_limit_text(std::size_t left_out);

// A tool's JSON result, or its error text (which the model then reads as {"error": text}).
using ToolResult = std::expected<util::json, std::string>;

struct LoopCallbacks {
  std::function<bool()> cancel_requested;
  llm::EventSink on_loop_event;
  // Called only for calls that passed the tool policy.
  std::function<ToolResult(const llm::ToolCall&)> execute_tool;
};

// "tool denied: {name}" for a name outside the allow list or on the deny rules.
std::string tool_denied_text(std::string_view name);
bool tool_permitted(std::string_view name);

// Runs the turn. Failed and refused tools never fail it; a failed model request ends it with that
// request's error, a cancel with LlmError::cancelled().
std::expected<llm::ChatOutcome, llm::LlmError> chat_loop(const llm::LlmClient& client,
                                                         const std::vector<llm::ChatMessage>& history,
                                                         std::string_view user_content, const LoopCallbacks& callbacks);

}  // namespace desktop::assistant
