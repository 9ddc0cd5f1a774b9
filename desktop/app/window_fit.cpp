/*
 * Works in logical pixels of one monitor and answers a new size only when the window is outside
 * the work area or below the minimum.
 */
#include "desktop/app/window_fit.hpp"

#include <algorithm>

namespace desktop {

std::optional<FitSize> decide_window_fit(const FitInputs& in) {
  if (in.maximized.value_or(false) || in.fullscreen.value_or(false)) return std::nullopt;
  const std::optional<FitMonitor>& monitor = in.current_monitor ? in.current_monitor : in.primary_monitor;
  if (!monitor || !in.outer_width || !in.outer_height) return std::nullopt;

  const double s = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  const double work_w = monitor->work_width / s;
  const double work_h = monitor->work_height / s;
  const FitSize target{std::min(fit_work_area_share * work_w, fit_max_width),
                       std::min(fit_work_area_share * work_h, fit_max_height)};
  // The target caps the minimum, otherwise a small monitor's target would itself count as too
  // small: a 1000 wide logical work area gives target 900, so 900 passes although fit_min_width is
  // 1100.
  const double min_w = std::min(target.width, fit_min_width);
  const double min_h = std::min(target.height, fit_min_height);
  // The monitor's scale, not the window's: the two differ while a window straddles monitors.
  const double cur_w = *in.outer_width / s;
  const double cur_h = *in.outer_height / s;

  if (cur_w > work_w || cur_w < min_w || cur_h > work_h || cur_h < min_h) return target;
  return std::nullopt;
}

}  // namespace desktop
