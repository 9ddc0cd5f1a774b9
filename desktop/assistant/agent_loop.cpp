/*
 * Drives one conversation round by round: the message list is sent to the model, the tool calls in
 * its answer are run or refused, their results are appended, and the longer list is sent again.
 * chat_loop builds a Run for a single call, and that Run gathers the conversation, the trace, the
 * last text and the reasoning which outcome() finally turns into the result. Streamed and plain
 * requests both end in an AssistantTurn, so the code after the request is the same for both.
 */
#include "desktop/assistant/agent_loop.hpp"

#include <fmt/format.h>

#include <optional>

#include "desktop/assistant/prompt.hpp"
#include "llm/tools.hpp"

namespace desktop::assistant {

using llm::AssistantTurn;
using llm::ChatLoopEvent;
using llm::ChatMessage;
using llm::LlmError;
using util::json;

std::string tool_denied_text(std::string_view name) { return fmt::format("tool denied: {}", name); }

// The deny rules win: a name on the allow list is still refused when a deny rule matches it.
bool tool_permitted(std::string_view name) { return !llm::is_tool_denied(name) && llm::is_tool_allowed(name); }

std::string tool_call_limit_text() {
  return fmt::format("not run: at most {} tool calls are run from one answer; request the rest in the next answer",
                     kMaxToolCallsPerAnswer);
}

std::string tool_call_limit_text(std::size_t left_out) {
  if (left_out == 0) return tool_call_limit_text();
  return fmt::format(
      "not run: at most {} tool calls are run from one answer, and the {} calls after this one were left out; "
      "request the rest in the next answer",
      kMaxToolCallsPerAnswer, left_out);
}

namespace {

bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// The streamed request of a local endpoint, with its fallbacks.
std::expected<AssistantTurn, LlmError> streamed_answer(const llm::LlmClient& client,
                                                       const std::vector<ChatMessage>& conversation,
                                                       const llm::EventSink& sink) {
  auto first = client.post_chat_streamed(conversation, sink, true);
  if (first) return first;
  const LlmError& e = first.error();
  if (e.kind() == LlmError::Kind::Cancelled) return first;
  // An HTTP error whose message mentions "stream", "400" or "unsupported" is taken as a refusal of
  // streaming, so the same conversation is asked again unstreamed. The sink then gets the whole
  // text and the whole thinking as one event each.
  if (e.kind() == LlmError::Kind::Http &&
      (contains(e.message(), "stream") || contains(e.message(), "400") || contains(e.message(), "unsupported"))) {
    auto plain = client.chat(conversation);
    if (!plain) return plain;
    if (!plain->content.empty()) sink(ChatLoopEvent::text_so_far(plain->content));
    if (plain->thinking && !plain->thinking->empty()) sink(ChatLoopEvent::thinking_so_far(*plain->thinking));
    return plain;
  }
  // The remaining errors get a retry only when they point at the tools. That retry leaves the
  // tools out, first streamed and then unstreamed; a cancel during the streamed one stops the
  // chain, so no third request goes out.
  if (!llm::should_retry_chat_without_tools(e)) return std::unexpected(llm::map_chat_http_error(e, client));
  auto second = client.post_chat_streamed(conversation, sink, false);
  if (second || second.error().kind() == LlmError::Kind::Cancelled) return second;
  auto third = client.post_chat(conversation, false);
  if (!third) return std::unexpected(llm::map_chat_http_error(third.error(), client));
  return third;
}

std::expected<AssistantTurn, LlmError> plain_answer(const llm::LlmClient& client,
                                                    const std::vector<ChatMessage>& conversation,
                                                    const llm::EventSink& sink) {
  auto answer = client.chat(conversation);
  if (!answer) return answer;
  if (answer->thinking && !answer->thinking->empty()) sink(ChatLoopEvent::thinking_so_far(*answer->thinking));
  if (!answer->content.empty()) sink(ChatLoopEvent::text_so_far(answer->content));
  return answer;
}

// A history that already begins with a system message keeps it; otherwise kSystemPrompt goes in
// front, so two system messages never open the conversation. The two extra places reserved are for
// that prompt and the user's message.
std::vector<ChatMessage> opening_conversation(const std::vector<ChatMessage>& history, std::string_view user_content) {
  std::vector<ChatMessage> out;
  out.reserve(history.size() + 2);
  if (history.empty() || history.front().role != "system")
    out.push_back({"system", std::string(kSystemPrompt), {}, {}, {}});
  out.insert(out.end(), history.begin(), history.end());
  out.push_back({"user", std::string(user_content), {}, {}, {}});
  return out;
}

class Run {
 public:
  Run(const llm::LlmClient& client, const LoopCallbacks& cb) : client_(client), cb_(cb) {}

  std::expected<llm::ChatOutcome, LlmError> go(const std::vector<ChatMessage>& history, std::string_view user_content) {
    conversation_ = opening_conversation(history, user_content);
    // If round 8 still asks for tools, they run and enter the trace, but no further request
    // carries their results to the model; the turn then ends with that round's text, or
    // kRoundLimitText if it had none.
    for (int round = 1; round <= kMaxModelRounds; ++round) {
      if (cb_.cancel_requested()) return std::unexpected(LlmError::cancelled());
      cb_.on_loop_event(ChatLoopEvent::waiting());
      auto answer = client_.prefers_streaming() ? streamed_answer(client_, conversation_, cb_.on_loop_event)
                                                : plain_answer(client_, conversation_, cb_.on_loop_event);
      if (!answer) return std::unexpected(answer.error());
      if (cb_.cancel_requested()) return std::unexpected(LlmError::cancelled());
      // Overwritten in every round, so text from an earlier round is not used when the final
      // answer is empty; the fallback text is.
      last_text_ = answer->content;
      note_reasoning(*answer);
      if (answer->tool_calls.empty()) return outcome(kEmptyAnswerText);
      // The assistant message has to stand before the results of its calls, which tool_step
      // appends behind it.
      conversation_.push_back({"assistant", answer->content, {}, {}, llm::tool_calls_json(answer->tool_calls)});
      // Only the calls the answer kept are echoed back, each with an answer of its own (the protocol
      // wants one for every call the assistant message holds); the last refusal counts the rest.
      const auto& calls = answer->tool_calls;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (cb_.cancel_requested()) return std::unexpected(LlmError::cancelled());
        std::optional<std::string> refusal;
        // With 20 calls kept and 7 left out, indexes 0 to 15 go on to the policy check, 16 to 18
        // get the short refusal and 19 gets the one that names the 7.
        if (i >= kMaxToolCallsPerAnswer)
          refusal = tool_call_limit_text(i + 1 == calls.size() ? answer->tool_calls_left_out : 0);
        tool_step(calls[i], std::move(refusal));
      }
    }
    return outcome(kRoundLimitText);
  }

 private:
  // Reasoning from several rounds is joined with a blank line between, while the event carries
  // this round's alone. The text event is sent only when the answer has no thinking.
  void note_reasoning(const AssistantTurn& answer) {
    if (answer.thinking && !answer.thinking->empty()) {
      if (!reasoning_.empty()) reasoning_ += "\n\n";
      reasoning_ += *answer.thinking;
      cb_.on_loop_event(ChatLoopEvent::thinking_so_far(*answer.thinking));
    } else if (!answer.content.empty()) {
      cb_.on_loop_event(ChatLoopEvent::text_so_far(answer.content));
    }
  }

  // One call: run, or refused with `refusal` (past the calls run from one answer) or by the policy.
  void tool_step(const llm::ToolCall& call, std::optional<std::string> refusal) {
    cb_.on_loop_event(ChatLoopEvent::tool_start(call.name));
    if (!refusal && !tool_permitted(call.name)) refusal = tool_denied_text(call.name);
    // A refusal takes the same form as a tool's own error, so both go through the failure branch
    // below and the model reads either as an error object.
    ToolResult result = refusal ? ToolResult(std::unexpected(std::move(*refusal))) : cb_.execute_tool(call);
    std::string content;
    if (result) {
      // Truncation comes first, so the trace summary describes the same data the model receives.
      json shaped = llm::truncate_tool_result(std::move(*result));
      trace(llm::ToolTraceEntry{call.name, true, llm::summarize_result(call.name, shaped)});
      content = util::dump(shaped);
    } else {
      trace(llm::ToolTraceEntry{call.name, false, result.error()});
      content = util::dump(json{{"error", result.error()}});
    }
    conversation_.push_back(ChatMessage::tool_result(call.id, call.name, std::move(content)));
  }

  void trace(llm::ToolTraceEntry entry) {
    // The trace keeps a copy because the entry is moved into the event next.
    trace_.push_back(entry);
    cb_.on_loop_event(ChatLoopEvent::tool_done(std::move(entry)));
  }

  llm::ChatOutcome outcome(std::string_view text_when_empty) const {
    llm::ChatOutcome out;
    out.text = last_text_.empty() ? std::string(text_when_empty) : last_text_;
    out.tool_trace = trace_;
    if (!reasoning_.empty()) out.thinking = reasoning_;
    return out;
  }

  // Both are references, so the client and the callbacks must outlive the Run; the temporary in
  // chat_loop ends before its caller's arguments do.
  const llm::LlmClient& client_;
  const LoopCallbacks& cb_;
  std::vector<ChatMessage> conversation_;
  std::vector<llm::ToolTraceEntry> trace_;
  std::string last_text_;
  std::string reasoning_;
};

}  // namespace

std::expected<llm::ChatOutcome, LlmError> chat_loop(const llm::LlmClient& client,
                                                    const std::vector<ChatMessage>& history,
                                                    std::string_view user_content, const LoopCallbacks& callbacks) {
  return Run(client, callbacks).go(history, user_content);
}

}  // namespace desktop::assistant
