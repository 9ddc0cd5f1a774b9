// "ai_settings.json" as found in the data directory, read the way every model request reads it.
#include <cstdlib>
#include <fstream>

#include "desktop/assistant/ai_settings.hpp"
#include "fuzz_support.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The key lookup must fail at once as "no Secret Service" instead of reaching a real keyring.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnholme-fuzz-bus", 1);
  ::unsetenv("DISPLAY");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = fuzz::scratch_dir();
  std::ofstream(dir / desktop::assistant::kAiSettingsFile, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (auto s = desktop::assistant::load_ai_settings(dir)) {
    // What was read always becomes a page answer and a client configuration.
    (void)util::dump(desktop::assistant::to_page_json(*s));
    (void)desktop::assistant::to_llm_config(*s);
  }
  return 0;
}
