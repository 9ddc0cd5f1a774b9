// minisign public keys and signatures as the build settings and the manifest give them, and the
// version in a trusted comment.
#include "desktop/shell/minisign.hpp"
#include "desktop/shell/updater.hpp"
#include "fuzz_support.hpp"

namespace shell = desktop::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = fuzz::split(fuzz::text(data, size));
  (void)shell::parse_minisign_key(first);
  (void)shell::base64_decode(first);
  shell::MinisignKey key;
  key.key[0] = 1;
  if (auto parsed = shell::parse_minisign_key(second)) key = *parsed;
  (void)shell::verify_minisign("package bytes", first, key);
  (void)shell::signed_version(first);
  return 0;
}
