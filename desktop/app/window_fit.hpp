#pragma once
// The one-time fit of the main window to the monitor it opens on. The decision is a pure function so
// every case can be tested without a display; the shell gathers the inputs and applies the answer.
#include <optional>

namespace desktop::window_fit {

struct Monitor {
  double scale_factor = 1.0;  // physical pixels per logical pixel
  double work_width = 0;      // work area, physical pixels
  double work_height = 0;
};

struct Inputs {
  // A failed query is std::nullopt: a failed state query counts as "no", a failed monitor or
  // size query ends the fit without a change.
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<Monitor> current_monitor;
  std::optional<Monitor> primary_monitor;
  std::optional<double> outer_width;  // physical pixels
  std::optional<double> outer_height;
};

struct Size {
  double width = 0;  // logical pixels
  double height = 0;
  bool operator==(const Size&) const = default;
};

inline constexpr double work_area_share = 0.9;
inline constexpr double max_target_width = 1480;
inline constexpr double max_target_height = 940;
inline constexpr double min_accepted_width = 1100;
inline constexpr double min_accepted_height = 700;

// The inner size (logical) the window must be given and then centred at, or nullopt to leave it.
std::optional<Size> decide(const Inputs& in);

}  // namespace desktop::window_fit
