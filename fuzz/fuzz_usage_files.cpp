// The telemetry files of the data directory: "usage.json", then (after a NUL) "install_id".
#include <cstdlib>
#include <fstream>

#include "desktop/telemetry/usage_files.hpp"
#include "fuzz_support.hpp"

namespace {

void write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tel = desktop::telemetry;
  const auto [usage, install_id] = fuzz::split(fuzz::text(data, size));
  const auto& dir = fuzz::scratch_dir();
  write(dir / tel::usage_file_name, usage);
  (void)tel::load_usage_enabled(dir / tel::usage_file_name);
  write(dir / tel::install_id_file_name, install_id);
  const std::string id = tel::load_install_id(dir / tel::install_id_file_name);
  // Whatever the file held, the id answered is a canonical one.
  if (id.size() != 36 || tel::parse_uuid(id) != id) std::abort();
  return 0;
}
