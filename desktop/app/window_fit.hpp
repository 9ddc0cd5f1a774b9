#pragma once
// The one-time fit of the main window to the monitor it opens on. The decision is a pure function so
// every case can be tested without a display; the shell gathers the inputs and applies the answer.
#include <optional>

namespace desktop {

struct FitMonitor {
  double scale_factor = 1.0;  // physical pixels per logical pixel
  double work_width = 0;      // work area, physical pixels
  double work_height = 0;
};

struct FitInputs {
  // A failed query is std::nullopt: a failed state query counts as "no", a failed monitor or
  // size query ends the fit without a change.
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<FitMonitor> current_monitor;
  std::optional<FitMonitor> primary_monitor;
  std::optional<double> outer_width;  // physical pixels
  std::optional<double> outer_height;
};

struct FitSize {
  double width = 0;  // logical pixels
  double height = 0;
  bool operator==(const FitSize&) const = default;
};

inline constexpr double fit_work_area_share = 0.9;
inline constexpr double fit_max_width = 1480;
inline constexpr double fit_max_height = 940;
inline constexpr double fit_min_width = 1100;
inline constexpr double fit_min_height = 700;

// The inner size (logical) the window must be given and then centred at, or nullopt to leave it.
std::optional<FitSize> decide_window_fit(const FitInputs& in);

}  // namespace desktop
