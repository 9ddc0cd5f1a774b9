// ".window-state.json" as found on disk: loaded, then saved over.
#include <fstream>

#include "desktop/shell/window_state.hpp"
#include "fuzz_support.hpp"

// Loads the input as the stored state of "main", then saves a fixed state over it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = fuzz::scratch_dir() / "window-state.json";
  // The stream is a temporary, closed when this statement ends, so the load below finds the bytes
  // written.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)desktop::shell::load_window_state(file, "main");
  (void)desktop::shell::save_window_state(file, "main", {800, 600, 1, 2, false});
  return 0;
}
