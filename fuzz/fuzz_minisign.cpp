// minisign public keys and signatures as the build settings and the manifest give them, and the
// version in a trusted comment.
#include "desktop/shell/minisign.hpp"
#include "desktop/shell/updater.hpp"
#include "fuzz_support.hpp"

namespace minisign = desktop::shell::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = fuzz::split(fuzz::text(data, size));
  (void)minisign::parse_public_key(first);
  (void)minisign::base64_decode(first);
  minisign::PublicKey key;
  key.key[0] = 1;
  if (auto parsed = minisign::parse_public_key(second)) key = *parsed;
  (void)minisign::verify("package bytes", first, key);
  (void)desktop::shell::updater::signed_version(first);
  return 0;
}
