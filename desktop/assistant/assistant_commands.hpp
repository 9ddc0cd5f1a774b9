#pragma once
// The assistant's commands at the boundary (chat, UI context, provider settings and probes) and
// the managed state they need.
#include "desktop/app/app.hpp"
#include "desktop/bridge/dispatch.hpp"

namespace desktop::assistant {

// Start-up, after AppState and telemetry: ChatState, then UiContextState, both empty.
void manage_assistant_state(App& app);

void add_assistant_commands(CommandTable& table);

}  // namespace desktop::assistant
