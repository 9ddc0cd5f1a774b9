#include "desktop/dispatch.hpp"

namespace desktop {

void add_core_commands(CommandTable& table) {
  // The engine's version, not the application's.
  table["core_version"] = {[](App&, const Args&) -> Answer { return answer_json("0.1.0"); }, false, {}};
}

}  // namespace desktop
