/*
 * Fills the command table with the assistant's handlers and registers the shared state they look
 * up. A handler takes its arguments, fetches state where it needs it, calls the function that does
 * the work, and turns the result into a JSON answer or passes the error text back. Three local
 * helpers decide where a command runs: directly, on a worker, or on the pool for model requests.
 * Both state objects have to be managed before a command that uses them is dispatched.
 */
#include "desktop/assistant/assistant_commands.hpp"

#include "desktop/app/app_state.hpp"
#include "desktop/assistant/ai_settings.hpp"
#include "desktop/assistant/chat.hpp"
#include "desktop/assistant/ui_context.hpp"
#include "desktop/commands/command_support.hpp"

namespace desktop::assistant {

void manage_assistant_state(App& app) {
  // run_chat_blocking looks up both objects and refuses the turn with "assistant state not
  // registered" if either is missing.
  app.manage(std::make_shared<ChatState>());
  app.manage(std::make_shared<UiContextState>());
}

namespace {

// Shared by the get and set commands, so both answer with the same page JSON on success and hand
// the error text on unchanged.
Outcome<std::string> answer_settings(const std::expected<AiSettings, std::string>& s) {
  if (!s) return std::unexpected(s.error());
  return answer_json(to_page_json(*s));
}

}  // namespace

void add_assistant_commands(CommandTable& table) {
  // The helpers capture the table by reference and are used only during this call. Assigning
  // through table[name] means that a second registration under one name replaces the first.
  auto sync = [&](const char* name, CommandRun run) { table[name] = Command{std::move(run), false, {}, false}; };
  // Commands that wait on the model server run on its pool.
  auto async = [&](const char* name, const char* failure_label, CommandRun run) {
    table[name] = Command{std::move(run), true, failure_label, true};
  };
  // The key lives in the Secret Service, behind a D-Bus round trip that can take as long as the
  // service likes: never on the window's thread.
  auto pooled = [&](const char* name, const char* failure_label, CommandRun run) {
    table[name] = Command{std::move(run), true, failure_label, false};
  };

  async("chat_send", "chat worker join", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(session_id, a.opt_text("sessionId"));
    VARNHOLME_TAKE(message, a.text("message"));
    auto r = chat_send(app, session_id, message);
    if (!r) return std::unexpected(r.error());
    return answer_json(to_json(*r));
  });
  // Runs directly because chat_send holds its worker for the whole turn: a cancel queued behind it
  // could arrive only after the turn it should stop. It just sets a flag under a mutex, so it
  // returns quickly.
  sync("chat_cancel", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(session_id, a.text("sessionId"));
    VARNHOLME_TAKE(chat, a.state<ChatState>(app, "chat"));
    return answer_of(chat_cancel(session_id, *chat));
  });
  sync("chat_clear", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(session_id, a.opt_text("sessionId"));
    VARNHOLME_TAKE(chat, a.state<ChatState>(app, "chat"));
    chat_clear(session_id, *chat);
    return answer_null();
  });
  sync("ui_context_get", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(ui, a.state<UiContextState>(app, "ui"));
    return answer_json(to_json(ui->get()));
  });
  // The snapshot is parsed before the state is touched, so a malformed one is reported as an
  // invalid "snapshot" argument and the stored context stays as it was.
  sync("ui_context_set", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(raw, a.raw("snapshot"));
    auto snapshot = read_ui_snapshot(*raw);
    if (!snapshot) return std::unexpected(a.invalid("snapshot", snapshot.error()));
    VARNHOLME_TAKE(ui, a.state<UiContextState>(app, "ui"));
    return answer_json(to_json(ui_context_set(std::move(*snapshot), *ui)));
  });
  pooled("ai_settings_get", "settings worker", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_settings(load_ai_settings(state->layout.data_dir));
  });
  // The key and provider travel on as optionals, which keeps a field the page left out distinct
  // from one it sent empty.
  pooled("ai_settings_set", "settings worker", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(base_url, a.text("baseUrl"));
    VARNHOLME_TAKE(model, a.text("model"));
    VARNHOLME_TAKE(api_key, a.opt_text("apiKey"));
    VARNHOLME_TAKE(provider, a.opt_text("provider"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_settings(ai_settings_set(app, state->layout.data_dir, base_url, model, api_key, provider));
  });
  async("ollama_list_models", "models worker", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(host, a.text("host"));
    VARNHOLME_TAKE(api_key, a.opt_text("apiKey"));
    // The data directory tells which key is stored for which endpoint.
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_json(ollama_list_models(state->layout.data_dir, host, api_key));
  });
  async("ollama_status", "status worker", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_json(ollama_status(state->layout.data_dir));
  });
}

}  // namespace desktop::assistant
