#pragma once
// Chat sessions and turns: one turn answers one user message with the agent loop, its tools and its
// progress events; a session keeps the last 40 messages (user texts without the UI context, and the
// answers) and the volume the chat works on. Sessions live in memory only.
//
// Thread: chat_send blocks its caller (a pool worker) for the whole turn; chat_cancel and chat_clear
// only set flags and edit the maps, on any thread. ChatState has two mutexes, never held together
// by a turn; chat_clear's clear-all path takes `sessions` before `runs`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/scan/cancel.hpp"
#include "desktop/app/app.hpp"
#include "llm/llm.hpp"
#include "util/json.hpp"

namespace desktop::assistant {

inline constexpr std::size_t kMaxSessionMessages = 40;
inline constexpr const char* kChatProgressEvent = "chat_progress";

struct Session {
  std::optional<std::int64_t> volume_id;
  std::vector<llm::ChatMessage> messages;
};

class ChatState {
 public:
  // Registers a new turn's flag for the session; an earlier turn still running there is cancelled.
  void register_run(const std::string& session_id, const core::CancelFlag& flag);
  // Removes the entry only when it still holds this very flag (a newer turn may have replaced it).
  void unregister_run(const std::string& session_id, const core::CancelFlag& flag);
  void cancel_run(const std::string& session_id);

  // The session's history and volume, creating the session when it is new.
  Session open_session(const std::string& session_id);
  // Appends a user message and its answer and sets the volume; keeps the newest 40 messages.
  void store_turn(const std::string& session_id, std::optional<std::int64_t> volume, const std::string& user_text,
                  const std::string& answer);
  std::optional<Session> session(const std::string& session_id) const;

  // A trimmed, non-empty id: that session and its turn; otherwise every session and every turn.
  void clear(const std::optional<std::string>& session_id);

  // A turn counts from its start to its end (TurnCount), whatever it meets on the way.
  void enter_turn();
  void leave_turn();
  // The end of the app: every turn is cancelled, so is each turn that registers later, and this waits
  // up to `limit` for the turns to end. True when none is left.
  bool cancel_all_and_wait(std::chrono::steady_clock::duration limit);

 private:
  mutable std::mutex sessions_mutex_;
  std::map<std::string, Session> sessions_;
  std::mutex runs_mutex_;
  std::map<std::string, core::CancelFlag> runs_;
  std::size_t turns_ = 0;  // with runs_mutex_
  bool closed_ = false;    // with runs_mutex_
  std::condition_variable turn_left_;
};

struct ChatResponse {
  std::string assistant_text;
  std::optional<std::string> draft_id;
  std::vector<llm::ToolTraceEntry> tool_trace;
  std::string session_id;
  std::optional<std::string> thinking;
};

// {assistant_text, draft_id?, tool_trace, session_id, thinking?}
util::ordered_json to_json(const ChatResponse& response);

// "chat-{ms}", never the same id twice in one process even within one millisecond.
std::string new_session_id();

// The command body: trims the message ("empty message"), picks or makes the session id, runs the
// turn, then sends the "chat-message" usage event. Errors: "empty message", the turn's error texts,
// "chat worker join: {}".
std::expected<ChatResponse, std::string> chat_send(const App& app, const std::optional<std::string>& session_id,
                                                   const std::string& message);

// One turn. Needs AppState, ChatState and UiContextState registered. Errors: the settings' text,
// the model client's text, "cancelled".
std::expected<ChatResponse, std::string> run_chat_blocking(const App& app, const std::string& session_id,
                                                           const std::string& message);

// "empty session_id" for a blank id.
std::expected<void, std::string> chat_cancel(const std::string& session_id, ChatState& chat);
void chat_clear(const std::optional<std::string>& session_id, ChatState& chat);

}  // namespace desktop::assistant
