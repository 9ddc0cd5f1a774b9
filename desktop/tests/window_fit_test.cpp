/*
 * Checks the decision whether a window should be resized to suit its monitor, and to what size.
 * The helpers build inputs from logical sizes by multiplying with the scale factor, while the
 * answer is expected in logical units. Each test starts from a complete input and then clears or
 * changes fields to reach one branch. No value as an answer means the window is left as it is.
 */
#include "desktop/app/window_fit.hpp"

#include <gtest/gtest.h>

using desktop::decide_window_fit;
using desktop::FitInputs;
using desktop::FitMonitor;
using desktop::FitSize;

namespace {

// Window and work area must use the same scale, or the HiDPI cases would compare unlike units.
FitInputs window_on(FitMonitor m, double logical_w, double logical_h) {
  FitInputs in;
  in.maximized = false;
  in.fullscreen = false;
  in.current_monitor = m;
  in.outer_width = logical_w * m.scale_factor;
  in.outer_height = logical_h * m.scale_factor;
  return in;
}

FitMonitor logical_work_area(double w, double h, double scale = 1.0) { return {scale, w * scale, h * scale}; }

}  // namespace

TEST(WindowFit, DecisionTable) {
  struct Case {
    const char* name;
    FitMonitor monitor;
    double w, h;
    std::optional<FitSize> expected;
  };
  const Case cases[] = {
      {"fits a laptop work area", logical_work_area(1440, 875), 1280, 800, std::nullopt},
      {"taller than the work area", logical_work_area(1280, 775), 1280, 800, FitSize{1152, 697.5}},
      {"narrower than the smallest accepted", logical_work_area(2560, 1415), 1000, 650, FitSize{1480, 940}},
      {"fits a large screen, target not forced", logical_work_area(2560, 1415), 1280, 800, std::nullopt},
      {"HiDPI monitor judged in logical units", logical_work_area(1280, 775, 2.0), 1280, 800, FitSize{1152, 697.5}},
      {"HiDPI monitor that fits", logical_work_area(1440, 875, 2.0), 1280, 800, std::nullopt},
      {"wider than the work area", logical_work_area(1200, 1000), 1280, 800, FitSize{1080, 900}},
      {"exactly the smallest accepted", logical_work_area(2560, 1415), 1100, 700, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_window_fit(window_on(c.monitor, c.w, c.h)), c.expected);
  }
}

TEST(WindowFit, MaximizedOrFullScreenNeverResized) {
  // At 300 by 200 the window would be resized, as the last check confirms, so the two flags alone
  // explain the empty answers.
  FitInputs in = window_on(logical_work_area(1280, 775), 300, 200);
  in.maximized = true;
  EXPECT_EQ(decide_window_fit(in), std::nullopt);
  in.maximized = false;
  in.fullscreen = true;
  EXPECT_EQ(decide_window_fit(in), std::nullopt);
  // A failed state query counts as "not maximized" / "not full screen".
  in.maximized.reset();
  in.fullscreen.reset();
  EXPECT_EQ(decide_window_fit(in), (FitSize{1152, 697.5}));
}

TEST(WindowFit, FallsBackToPrimaryMonitorAndStopsWithoutOne) {
  FitInputs in = window_on(logical_work_area(2560, 1415), 1000, 650);
  // With the current monitor unknown, the primary one must lead to the same size.
  in.primary_monitor = in.current_monitor;
  in.current_monitor.reset();
  EXPECT_EQ(decide_window_fit(in), (FitSize{1480, 940}));
  in.primary_monitor.reset();
  EXPECT_EQ(decide_window_fit(in), std::nullopt);
}

TEST(WindowFit, FailedSizeQueryChangesNothing) {
  FitInputs in = window_on(logical_work_area(1280, 775), 1280, 800);
  // The window is 800 high on a 775 high area and would be resized if its height were known; one
  // missing side is enough to stop.
  in.outer_height.reset();
  EXPECT_EQ(decide_window_fit(in), std::nullopt);
}
