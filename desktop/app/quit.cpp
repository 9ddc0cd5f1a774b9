#include "desktop/app/quit.hpp"

#include <future>

#include "desktop/app/app_state.hpp"
#include "desktop/assistant/chat.hpp"
#include "desktop/telemetry/telemetry.hpp"

namespace desktop {

bool end_app_work(const App& app, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [deadline] {
    const auto now = std::chrono::steady_clock::now();
    return now < deadline ? deadline - now : std::chrono::steady_clock::duration::zero();
  };
  bool ended = true;
  auto chat = app.state<assistant::ChatState>();
  auto state = app.state<AppState>();
  auto usage = app.state<telemetry::Telemetry>();
  // Turns first: a turn still running could start a job after the jobs were cancelled.
  if (chat) chat->cancel_all_and_wait(std::chrono::steady_clock::duration::zero());
  if (usage) ended = usage->stop_heartbeat(std::chrono::steady_clock::duration::zero()) && ended;
  if (state) ended = state->jobs.cancel_all_and_wait(left()) && ended;
  if (chat) ended = chat->cancel_all_and_wait(left()) && ended;
  if (usage) ended = usage->stop_heartbeat(left()) && ended;
  if (state && state->start_clean_up.valid()) {
    // A timed wait that finds the clean-up already done does not join its thread; wait() does.
    if (state->start_clean_up.wait_for(left()) == std::future_status::ready)
      state->start_clean_up.wait();
    else
      ended = false;
  }
  return ended;
}

}  // namespace desktop
