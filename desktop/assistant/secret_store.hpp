#pragma once
// The model endpoint's API key in the Secret Service (libsecret). One item per data directory,
// tagged with the API root it was saved for, so a key is found only for that endpoint. With no
// Secret Service reachable nothing is stored: reads find no key, writes fail with a clear text.
// Never a file. The key itself never appears in an error text.
//
// Thread: any; each call is a blocking D-Bus round trip.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::assistant {

struct SecretError {
  bool unavailable = false;  // no session bus or no Secret Service on it
  std::string message;
};

// The key saved for this data directory and API root; none when there is no such item or no service.
std::expected<std::optional<std::string>, SecretError> read_api_key(std::string_view data_dir,
                                                                    std::string_view api_root);
// Replaces any key of the data directory by this one, tagged with the API root.
std::expected<void, SecretError> store_api_key(std::string_view data_dir, std::string_view api_root,
                                               std::string_view key);
// Removes the data directory's key; no item, or no service, is no error.
std::expected<void, SecretError> clear_api_key(std::string_view data_dir);

}  // namespace desktop::assistant
