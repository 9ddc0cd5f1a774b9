#pragma once
// The default window icon: 32 x 32 RGBA pixels (4,096 bytes) drawn from the logo's shapes, so no image
// file has to be shipped or read at run time.
#include <array>
#include <cstdint>

namespace desktop::shell {

inline constexpr int window_icon_size = 32;
std::array<std::uint8_t, window_icon_size * window_icon_size * 4> window_icon_rgba();

}  // namespace desktop::shell
