#pragma once
// Verification of minisign signatures (Ed25519 over the data, or over its BLAKE2b-512 digest for the
// prehashed form), with the signed trusted comment checked as well.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace desktop::shell {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the key file's text (comment line and key line), that text base64-encoded as one line, or
// the key line alone.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// `signature` is the signature file's text or that text base64-encoded. Verifies over exactly `data`
// and answers the trusted comment, which the key has signed as well.
std::expected<std::string, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                        const MinisignKey& key);

std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace desktop::shell
