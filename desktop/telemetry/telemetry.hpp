#pragma once
// Usage events of the desktop core's commands and jobs. Every call site is optional: while no
// Telemetry state is registered, track drops the event.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/app.hpp"

namespace desktop {

class Telemetry;  // the usage-telemetry service, registered by start-up when it exists

namespace telemetry {

using Props = std::vector<std::pair<std::string, std::string>>;

void track(const App& app, std::string_view event, Props props);

// Counts, bytes and durations leave the process only as bands.
std::string count_bucket(std::uint64_t count);
std::string bytes_bucket(std::uint64_t bytes);
std::string duration_bucket(std::uint64_t seconds);

}  // namespace telemetry
}  // namespace desktop
