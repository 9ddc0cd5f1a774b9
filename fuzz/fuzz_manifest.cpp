// The unsigned update manifest, the page's answer made from it, and version comparison.
#include "desktop/shell/updater.hpp"
#include "fuzz_support.hpp"

namespace updater = desktop::shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [manifest, version] = fuzz::split(fuzz::text(data, size));
  auto offer = updater::parse_manifest(manifest, version.empty() ? std::string_view("0.1.9") : version);
  if (offer && *offer) {
    const updater::Update copy = **offer;
    (void)util::dump(updater::update_json(copy));
  }
  (void)updater::compare_versions(manifest, version);
  return 0;
}
