#pragma once
// Records shared by the model client and the assistant: messages, tool calls, answers, errors and
// the progress events of the agent loop.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace llm {

using json = nlohmann::json;

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<json> tool_calls;

  static ChatMessage tool_result(const std::string& call_id, const std::string& tool_name, std::string content);
};

struct ToolCall {
  std::string id;
  std::string name;
  json arguments;
};

struct ToolTraceEntry {
  std::string name;
  bool ok = false;
  std::string summary;

  bool operator==(const ToolTraceEntry&) const = default;
};

// Tool calls kept from one answer; a model may ask for any number, and the rest are only counted, so
// neither the parse nor the conversation grows with them.
inline constexpr std::size_t kMaxToolCallsKept = 32;

// One parsed model answer.
struct AssistantTurn {
  std::string content;
  std::vector<ToolCall> tool_calls;  // at most kMaxToolCallsKept, in the answer's order
  std::optional<std::string> thinking;
  // Further named calls of the answer, neither kept nor answered; more than none only when
  // kMaxToolCallsKept calls were kept.
  std::size_t tool_calls_left_out = 0;
};

struct ChatOutcome {
  std::string text;
  std::vector<ToolTraceEntry> tool_trace;
  std::optional<std::string> thinking;
};

class LlmError {
 public:
  enum class Kind { Connection, Http, Transport, Cancelled };

  static LlmError connection(std::string message) { return {Kind::Connection, std::move(message)}; }
  static LlmError http(std::string message) { return {Kind::Http, std::move(message)}; }
  static LlmError transport(std::string message) { return {Kind::Transport, std::move(message)}; }
  static LlmError cancelled() { return {Kind::Cancelled, {}}; }

  Kind kind() const { return kind_; }
  // The carried message; Cancelled has none.
  const std::string& message() const { return message_; }
  // What the user (or the model) is shown.
  std::string text() const { return kind_ == Kind::Cancelled ? std::string("cancelled") : message_; }

  bool operator==(const LlmError&) const = default;

 private:
  LlmError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

struct ChatLoopEvent {
  enum class Kind { Waiting, Text, Thinking, ToolStart, ToolDone };
  Kind kind = Kind::Waiting;
  std::string text;      // Text, Thinking (cumulative), ToolStart (the tool name)
  ToolTraceEntry trace;  // ToolDone

  static ChatLoopEvent waiting() { return {Kind::Waiting, {}, {}}; }
  static ChatLoopEvent text_so_far(std::string t) { return {Kind::Text, std::move(t), {}}; }
  static ChatLoopEvent thinking_so_far(std::string t) { return {Kind::Thinking, std::move(t), {}}; }
  static ChatLoopEvent tool_start(std::string name) { return {Kind::ToolStart, std::move(name), {}}; }
  static ChatLoopEvent tool_done(ToolTraceEntry entry) { return {Kind::ToolDone, {}, std::move(entry)}; }

  bool operator==(const ChatLoopEvent&) const = default;
};

using EventSink = std::function<void(ChatLoopEvent)>;

// The "tool_calls" value stored on an assistant message that requested these calls.
json tool_calls_json(const std::vector<ToolCall>& calls);

// {"name":..,"ok":..,"summary":..} in that order.
util::ordered_json trace_entry_json(const ToolTraceEntry& entry);

// One-line summary of a shaped tool result for the tool trace.
std::string summarize_result(std::string_view tool_name, const json& result);

}  // namespace llm
