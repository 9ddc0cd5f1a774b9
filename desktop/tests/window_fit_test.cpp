#include "desktop/app/window_fit.hpp"

#include <gtest/gtest.h>

using desktop::window_fit::decide;
using desktop::window_fit::Inputs;
using desktop::window_fit::Monitor;
using desktop::window_fit::Size;

namespace {

Inputs window_on(Monitor m, double logical_w, double logical_h) {
  Inputs in;
  in.maximized = false;
  in.fullscreen = false;
  in.current_monitor = m;
  in.outer_width = logical_w * m.scale_factor;
  in.outer_height = logical_h * m.scale_factor;
  return in;
}

Monitor logical_work_area(double w, double h, double scale = 1.0) { return {scale, w * scale, h * scale}; }

}  // namespace

TEST(WindowFit, DecisionTable) {
  struct Case {
    const char* name;
    Monitor monitor;
    double w, h;
    std::optional<Size> expected;
  };
  const Case cases[] = {
      {"fits a laptop work area", logical_work_area(1440, 875), 1280, 800, std::nullopt},
      {"taller than the work area", logical_work_area(1280, 775), 1280, 800, Size{1152, 697.5}},
      {"narrower than the smallest accepted", logical_work_area(2560, 1415), 1000, 650, Size{1480, 940}},
      {"fits a large screen, target not forced", logical_work_area(2560, 1415), 1280, 800, std::nullopt},
      {"HiDPI monitor judged in logical units", logical_work_area(1280, 775, 2.0), 1280, 800, Size{1152, 697.5}},
      {"HiDPI monitor that fits", logical_work_area(1440, 875, 2.0), 1280, 800, std::nullopt},
      {"wider than the work area", logical_work_area(1200, 1000), 1280, 800, Size{1080, 900}},
      {"exactly the smallest accepted", logical_work_area(2560, 1415), 1100, 700, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(window_on(c.monitor, c.w, c.h)), c.expected);
  }
}

TEST(WindowFit, MaximizedOrFullScreenNeverResized) {
  Inputs in = window_on(logical_work_area(1280, 775), 300, 200);
  in.maximized = true;
  EXPECT_EQ(decide(in), std::nullopt);
  in.maximized = false;
  in.fullscreen = true;
  EXPECT_EQ(decide(in), std::nullopt);
  // A failed state query counts as "not maximized" / "not full screen".
  in.maximized.reset();
  in.fullscreen.reset();
  EXPECT_EQ(decide(in), (Size{1152, 697.5}));
}

TEST(WindowFit, FallsBackToPrimaryMonitorAndStopsWithoutOne) {
  Inputs in = window_on(logical_work_area(2560, 1415), 1000, 650);
  in.primary_monitor = in.current_monitor;
  in.current_monitor.reset();
  EXPECT_EQ(decide(in), (Size{1480, 940}));
  in.primary_monitor.reset();
  EXPECT_EQ(decide(in), std::nullopt);
}

TEST(WindowFit, FailedSizeQueryChangesNothing) {
  Inputs in = window_on(logical_work_area(1280, 775), 1280, 800);
  in.outer_height.reset();
  EXPECT_EQ(decide(in), std::nullopt);
}
