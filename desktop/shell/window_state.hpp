#pragma once
// Size, position and maximized state of each window, kept in ".window-state.json" in the app's
// configuration directory so the window opens where the user left it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::shell {

inline constexpr std::string_view window_state_file_name = ".window-state.json";

struct WindowState {
  int width = 0;  // logical content size of the window when not maximized
  int height = 0;
  int x = 0;  // logical position of the window when not maximized
  int y = 0;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

// The saved state of `label`; nullopt when the file, the entry or one of its values is missing or
// unusable (a damaged file must never stop the window from opening).
std::optional<WindowState> load_window_state(const std::filesystem::path& file, std::string_view label);
// Replaces the entry of `label`, keeping other windows' entries; written to a temporary file and
// renamed over, so a crash never leaves half a file. Answers the error text on failure.
std::optional<std::string> save_window_state(const std::filesystem::path& file, std::string_view label,
                                             const WindowState& state);

}  // namespace desktop::shell
