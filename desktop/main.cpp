/*
 * Runs the process-wide database setup first, then returns the desktop program's result as the
 * exit code.
 */
#include "core/db/db.hpp"
#include "desktop/app/run.hpp"

int main(int argc, char** argv) {
  core::db::configure_process();
  return desktop::run(argc, argv);
}
