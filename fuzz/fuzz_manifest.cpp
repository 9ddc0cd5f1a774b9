// The unsigned update manifest, the page's answer made from it, and version comparison.
#include "desktop/shell/updater.hpp"
#include "fuzz_support.hpp"

namespace shell = desktop::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [manifest, version] = fuzz::split(fuzz::text(data, size));
  auto offer = shell::parse_manifest(manifest, version.empty() ? std::string_view("0.1.9") : version);
  if (offer && *offer) {
    const shell::Update copy = **offer;
    (void)util::dump(shell::update_json(copy));
  }
  (void)shell::compare_versions(manifest, version);
  return 0;
}
