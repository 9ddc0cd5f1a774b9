#pragma once
// The end of the application's work when it quits: no thread that reports into the app's state may
// outlive it. Turns and jobs are cancelled (and none starts any more), then waited for, as are the
// heartbeat and the start's clean-up, all within one bound: a job that does not reach a cancel point
// in time is left to the process's end rather than holding the quit.
#include <chrono>

#include "desktop/app/app.hpp"

namespace desktop {

// How long a quit waits at most for what still runs.
inline constexpr std::chrono::seconds kQuitWaitLimit{5};

// Cancels the assistant's turns and every job, stops the heartbeat, and waits for them and for the
// start's clean-up until `limit` has passed. True when everything had ended. States that are not
// registered are passed over. Thread: any but a job's or a turn's own.
bool end_app_work(const App& app, std::chrono::steady_clock::duration limit = kQuitWaitLimit);

}  // namespace desktop
