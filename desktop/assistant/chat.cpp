/*
 * Runs chat turns and keeps the state they share. chat_send cleans the input and calls
 * run_chat_blocking, which reads the settings, registers a cancel flag, copies the session's
 * history, runs the agent loop with its tools and stores the exchange if it succeeded. Copies of a
 * turn's flag share one state, so a cancel made through the map in ChatState reaches the model
 * client, the tool callback and the progress sink. A separate turn count lets shutdown wait for
 * turns whose map entry is already gone.
 */
#include "desktop/assistant/chat.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "desktop/app/app_state.hpp"
#include "desktop/app/failure_text.hpp"
#include "desktop/app/texts.hpp"
#include "desktop/assistant/agent_loop.hpp"
#include "desktop/assistant/ai_settings.hpp"
#include "desktop/assistant/prompt.hpp"
#include "desktop/assistant/tool_runner.hpp"
#include "desktop/assistant/ui_context.hpp"
#include "desktop/telemetry/telemetry.hpp"
#include "util/text.hpp"

namespace desktop::assistant {

using llm::ChatLoopEvent;
using util::ordered_json;

namespace {

void send_progress(const App& app, const std::string& session_id, const char* phase, const std::string& message,
                   const std::optional<std::string>& tool_name = std::nullopt) {
  ordered_json o = ordered_json::object();
  o["session_id"] = session_id;
  o["phase"] = phase;
  o["message"] = message;
  // The key is left out when no tool is involved, rather than sent as null.
  if (tool_name) o["tool_name"] = *tool_name;
  app.emit(kChatProgressEvent, o);  // a progress event that cannot be sent is dropped
}

// The progress sink of one turn: one "chat_progress" per loop event, none once the turn is cancelled.
void emit_chat_progress(const App& app, const std::string& session_id, const core::CancelFlag& flag,
                        const ChatLoopEvent& e) {
  // Drops late loop events after a cancel. The closing "cancelled" message still gets out because
  // cancelled_turn calls send_progress directly.
  if (flag.is_cancelled()) return;
  switch (e.kind) {
    case ChatLoopEvent::Kind::Waiting:
      return send_progress(app, session_id, "waiting", kChatModelWorkingMessage);
    case ChatLoopEvent::Kind::Text:
      return send_progress(app, session_id, "stream", e.text);
    case ChatLoopEvent::Kind::Thinking:
      return send_progress(app, session_id, "thinking", e.text);
    case ChatLoopEvent::Kind::ToolStart:
      // For this event e.text holds the tool's name, so it serves both to build the message and as
      // tool_name.
      return send_progress(app, session_id, "tool", chat_tool_running_text(e.text), e.text);
    case ChatLoopEvent::Kind::ToolDone:
      return send_progress(app, session_id, "tool_done",
                           e.trace.ok ? e.trace.summary : chat_tool_failed_text(e.trace.name, e.trace.summary),
                           e.trace.name);
  }
}

// Reduces the configured provider to a fixed set of labels before it goes into a usage event. A
// provider text such as "lab-box" is reported as "other", and missing state, unreadable settings
// or an empty provider as "none".
std::string provider_property(const App& app) {
  auto state = app.state<AppState>();
  if (!state) return "none";
  auto settings = load_ai_settings(state->layout.data_dir);
  if (!settings || settings->provider.empty()) return "none";
  const std::string& p = settings->provider;
  return p == "ollama" || p == "nvidia" || p == "custom" ? p : "other";
}

std::expected<ChatResponse, std::string> cancelled_turn(const App& app, const std::string& session_id) {
  send_progress(app, session_id, "cancelled", kChatCancelledMessage);
  return std::unexpected(std::string("cancelled"));
}

}  // namespace

// ---- ChatState ----

void ChatState::register_run(const std::string& session_id, const core::CancelFlag& flag) {
  std::lock_guard lock(runs_mutex_);
  // A turn that registers after shutdown began starts out cancelled, so its first flag check ends
  // it.
  if (closed_) flag.cancel();
  auto [it, inserted] = runs_.try_emplace(session_id, flag);
  if (inserted) return;
  // The order matters: once the new flag is assigned, it->second refers to the new turn, and
  // cancelling then would stop the wrong one.
  it->second.cancel();
  it->second = flag;
}

void ChatState::unregister_run(const std::string& session_id, const core::CancelFlag& flag) {
  std::lock_guard lock(runs_mutex_);
  // Say turn 1 runs in a session and turn 2 registers there: the entry now holds flag 2. When turn
  // 1 ends, same_as is false and the entry stays, so turn 2 can still be cancelled.
  if (auto it = runs_.find(session_id); it != runs_.end() && it->second.same_as(flag)) runs_.erase(it);
}

// The entry stays in the map, since the turn removes it itself on its way out. An id with no
// running turn is ignored.
void ChatState::cancel_run(const std::string& session_id) {
  std::lock_guard lock(runs_mutex_);
  if (auto it = runs_.find(session_id); it != runs_.end()) it->second.cancel();
}

void ChatState::enter_turn() {
  std::lock_guard lock(runs_mutex_);
  ++turns_;
}

void ChatState::leave_turn() {
  std::lock_guard lock(runs_mutex_);
  --turns_;
  turn_left_.notify_all();
}

bool ChatState::cancel_all_and_wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(runs_mutex_);
  // Closing and cancelling happen under one lock, so no turn slips between them: it is either in
  // the map and cancelled by the loop, or registers later and finds closed_ set. wait_for releases
  // the mutex while it sleeps, which lets turns unregister and leave. With no turns it returns
  // true at once.
  closed_ = true;
  for (auto& [sid, flag] : runs_) flag.cancel();
  return turn_left_.wait_for(lock, limit, [this] { return turns_ == 0; });
}

Session ChatState::open_session(const std::string& session_id) {
  std::lock_guard lock(sessions_mutex_);
  // Returns a copy, so the turn can read its history for minutes without holding the mutex and
  // doesn't see edits made meanwhile.
  return sessions_[session_id];
}

void ChatState::store_turn(const std::string& session_id, std::optional<std::int64_t> volume,
                           const std::string& user_text, const std::string& answer) {
  std::lock_guard lock(sessions_mutex_);
  Session& s = sessions_[session_id];
  s.volume_id = volume;
  s.messages.push_back({"user", user_text, {}, {}, {}});
  s.messages.push_back({"assistant", answer, {}, {}, {}});
  // Messages are added in pairs and the limit is even, so the cut keeps pairs whole: 40 stored
  // plus 2 new makes 42, the oldest 2 go, and the history still begins with a user message.
  if (s.messages.size() > kMaxSessionMessages)
    s.messages.erase(s.messages.begin(), s.messages.end() - static_cast<std::ptrdiff_t>(kMaxSessionMessages));
}

// Unlike open_session, a lookup here doesn't create the session.
std::optional<Session> ChatState::session(const std::string& session_id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void ChatState::clear(const std::optional<std::string>& session_id) {
  // A missing id and one of blanks only both become the empty string, which selects the clear-all
  // path below.
  const std::string id = session_id ? std::string(util::trim_ws(*session_id)) : std::string();
  if (!id.empty()) {
    cancel_run(id);
    {
      std::lock_guard lock(sessions_mutex_);
      sessions_.erase(id);
    }
    std::lock_guard lock(runs_mutex_);
    runs_.erase(id);
    return;
  }
  std::lock_guard sessions_lock(sessions_mutex_);
  sessions_.clear();
  std::lock_guard runs_lock(runs_mutex_);
  // The flags are cancelled before the map is emptied, because afterwards nothing here could reach
  // those turns. turns_ is left alone: they still count until they return, and cancel_all_and_wait
  // still waits for them.
  for (auto& [sid, flag] : runs_) flag.cancel();
  runs_.clear();
}

// ---- records ----

ordered_json to_json(const ChatResponse& r) {
  ordered_json o = ordered_json::object();
  o["assistant_text"] = r.assistant_text;
  if (r.draft_id) o["draft_id"] = *r.draft_id;
  ordered_json trace = ordered_json::array();
  for (const auto& e : r.tool_trace) trace.push_back(llm::trace_entry_json(e));
  o["tool_trace"] = std::move(trace);
  o["session_id"] = r.session_id;
  if (r.thinking) o["thinking"] = *r.thinking;
  return o;
}

std::string new_session_id() {
  static std::atomic<std::int64_t> last{0};
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::int64_t id = now < 0 ? 0 : now;
  // Two sessions opened in one millisecond would otherwise share one history.
  std::int64_t prev = last.load();
  for (;;) {
    // Ids rise even if the clock stands still or steps back. With last at 1000, a call at 1000
    // gets 1001, and a later call at 990 gets 1002. If another thread wins the exchange, prev is
    // reloaded and the next id worked out again.
    const std::int64_t next = id > prev ? id : prev + 1;
    if (last.compare_exchange_weak(prev, next)) {
      id = next;
      break;
    }
  }
  return fmt::format("chat-{}", id);
}

// ---- the turn ----

std::expected<ChatResponse, std::string> run_chat_blocking(const App& app, const std::string& session_id,
                                                           const std::string& message) {
  auto app_state = app.state<AppState>();
  auto chat = app.state<ChatState>();
  auto ui = app.state<UiContextState>();
  if (!app_state || !chat || !ui) return std::unexpected(std::string("assistant state not registered"));
  // Counted until the turn returns: the app's end waits for it before the state it uses goes.
  struct TurnCount {
    ChatState& chat;
    explicit TurnCount(ChatState& c) : chat(c) { chat.enter_turn(); }
    ~TurnCount() { chat.leave_turn(); }
  } counted{*chat};

  // One snapshot serves the whole turn, so the volume, the app state and the open-index block
  // describe the same moment even if the page changes its context meanwhile.
  const UiSnapshot snapshot = ui->get();
  auto settings = load_ai_settings(app_state->layout.data_dir);
  if (!settings) return std::unexpected(settings.error());
  const core::CancelFlag flag;
  // A cancel ends the model request under way at once and closes its connection.
  auto client = llm::LlmClient::create(to_llm_config(*settings), [flag] { return flag.is_cancelled(); });
  if (!client) return std::unexpected(client.error().text());

  // The early returns above come before this line, so none of them leaves an entry behind in the
  // map.
  chat->register_run(session_id, flag);
  const Session session = chat->open_session(session_id);

  // The session's own volume wins over the one on screen: a chat on volume 3 stays there while the
  // page shows 5, and a session without a volume takes 5. The volume and draft id are read back
  // from ctx after the loop.
  ToolContext ctx{app, *app_state, *ui, session.volume_id ? session.volume_id : snapshot.volume_id, std::nullopt};
  const std::string framed =
      frame_user_message(snapshot, build_app_state_json(snapshot, *app_state, ctx.turn_volume), message);
  send_progress(app, session_id, "waiting", kChatPreparingMessage);

  LoopCallbacks callbacks{[&] { return flag.is_cancelled(); },
                          [&](ChatLoopEvent e) { emit_chat_progress(app, session_id, flag, e); },
                          [&](const llm::ToolCall& call) -> ToolResult {
                            // Keeps a cancelled turn from starting another tool when the model
                            // asked for several.
                            if (flag.is_cancelled()) return std::unexpected(std::string("cancelled"));
                            return run_tool(call, ctx);
                          }};
  auto outcome = chat_loop(*client, session.messages, framed, callbacks);
  chat->unregister_run(session_id, flag);

  if (!outcome) {
    const std::string text = outcome.error().text();
    // An error text containing "cancelled" counts as a cancel even when the flag isn't set.
    if (!flag.is_cancelled() && text.find("cancelled") == std::string::npos) return std::unexpected(text);
    return cancelled_turn(app, session_id);
  }
  // A cancel that arrives just as the loop succeeds still wins: the answer is discarded and the
  // history stays unchanged.
  if (flag.is_cancelled()) return cancelled_turn(app, session_id);

  // The bare message is stored, not the framed one, so later turns don't carry old screen
  // contents. Failed turns store nothing.
  chat->store_turn(session_id, ctx.turn_volume, message, outcome->text);
  return ChatResponse{outcome->text, ctx.turn_draft_id, outcome->tool_trace, session_id, outcome->thinking};
}

std::expected<ChatResponse, std::string> chat_send(const App& app, const std::optional<std::string>& session_id,
                                                   const std::string& message) {
  const std::string text(util::trim_ws(message));
  if (text.empty()) return std::unexpected(std::string("empty message"));
  const std::string id = session_id && !session_id->empty() ? *session_id : new_session_id();
  std::expected<ChatResponse, std::string> result;
  // Turns an exception into an ordinary error result for the caller. That path returns before the
  // usage event is sent.
  try {
    result = run_chat_blocking(app, id, text);
  } catch (...) {
    return std::unexpected(fmt::format("chat worker join: {}", failure_text(std::current_exception())));
  }
  // A cancelled turn is reported as "error" too, since it comes back as an unexpected value.
  telemetry::track(app, "chat-message", {{"provider", provider_property(app)}, {"result", result ? "ok" : "error"}});
  return result;
}

// Succeeds even when nothing is running under the id. A blank id is an error here, whereas
// chat_clear takes it to mean every session.
std::expected<void, std::string> chat_cancel(const std::string& session_id, ChatState& chat) {
  const std::string id(util::trim_ws(session_id));
  if (id.empty()) return std::unexpected(std::string("empty session_id"));
  chat.cancel_run(id);
  return {};
}

void chat_clear(const std::optional<std::string>& session_id, ChatState& chat) { chat.clear(session_id); }

}  // namespace desktop::assistant
