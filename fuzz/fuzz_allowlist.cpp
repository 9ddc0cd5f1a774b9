// The allow-list's path tests over a path and a root from the page or the model.
#include "core/security/allowlist.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [path, root] = fuzz::split(fuzz::text(data, size));
  (void)core::security::normalize_lexically(path);
  (void)core::security::is_path_strictly_under_root(path, root);
  (void)core::security::is_path_at_or_under_root(path, root);
  (void)core::security::same_path(path, root);
  (void)core::security::relative_under_root(path, root);
  // Canonicalizing reads the file system (never writes): roots inside the scratch folder only.
  const std::string scratch = fuzz::scratch_dir().string();
  (void)core::security::ensure_under_roots(path, {scratch});
  (void)core::security::ensure_entry_under_roots(path, {scratch});
  return 0;
}
