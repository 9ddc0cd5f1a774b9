/*
 * Computes each pixel from its distance to the centre: a rounded tile with a vertical gradient,
 * then a ring and a dot that replace its colour, stored row by row as R, G, B, A.
 */
#include "desktop/shell/window_icon.hpp"

#include <algorithm>
#include <cmath>

namespace desktop::shell {

std::array<std::uint8_t, window_icon_size * window_icon_size * 4> window_icon_rgba() {
  std::array<std::uint8_t, window_icon_size * window_icon_size * 4> px{};
  // 15.5, between pixels 15 and 16, which keeps the drawing symmetric.
  const double c = (window_icon_size - 1) / 2.0;
  for (int y = 0; y < window_icon_size; ++y) {
    for (int x = 0; x < window_icon_size; ++x) {
      const double dx = x - c, dy = y - c;
      // Rounded tile: distance outside a square of half-size 15 with corner radius 7.
      const double qx = std::max(std::abs(dx) - 8.0, 0.0), qy = std::max(std::abs(dy) - 8.0, 0.0);
      const double tile = std::hypot(qx, qy) - 7.0;
      // Fades over one pixel around the edge: at mid-height, column 0 has a distance of 0.5 and
      // alpha 0, column 1 has -0.5 and alpha 1.
      const double alpha = std::clamp(0.5 - tile, 0.0, 1.0);
      const double t = static_cast<double>(y) / (window_icon_size - 1);
      double r = 0x26 + (0x0c - 0x26) * t, g = 0x27 + (0x0d - 0x27) * t, b = 0x2d + (0x10 - 0x2d) * t;
      const double d = std::hypot(dx, dy);
      if (d >= 5.5 && d <= 9.5) {  // the ring
        r = 0xf0, g = 0x8a, b = 0x3c;
      } else if (d < 2.5) {  // the core dot
        r = 0xff, g = 0xf4, b = 0xe4;
      }
      std::uint8_t* p = &px[static_cast<std::size_t>((y * window_icon_size + x) * 4)];
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
      p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return px;
}

}  // namespace desktop::shell
