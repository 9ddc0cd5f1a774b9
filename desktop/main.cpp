#include "core/db/db.hpp"
#include "desktop/app/run.hpp"

int main() {
  core::db::configure_process();
  return desktop::run();
}
