#pragma once
// Start-up of the executable: the application context, the window shell, the setup hook that prepares
// the data directory and the managed state, and the command dispatcher behind the page.

namespace desktop {

// Runs the application; returns the process exit status when its window has closed. `argv` is the
// process's command line (see shell::parse_start_args).
int run(int argc, const char* const* argv);

}  // namespace desktop
