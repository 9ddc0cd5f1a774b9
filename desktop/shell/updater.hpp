#pragma once
// The updater: a JSON manifest at the build-time endpoint names the newest version and, per platform,
// the package (this executable) and its minisign signature. A package is installed only when its
// signature verifies over the exact downloaded bytes and its version is strictly newer.
//
// Manifest: {"version": "0.2.0", "notes": "...", "pub_date": "...", "mandatory": false,
//            "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisig text or base64>"}}}
//
// Error texts carry the words the front end sorts by: "endpoint", "pubkey", "release json",
// "could not fetch", "404", "not available on the current platform" read as "no update published".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace desktop::shell {

inline constexpr std::string_view update_platform = "linux-x86_64";
inline constexpr std::size_t max_manifest_bytes = 1u << 20;
inline constexpr std::size_t max_package_bytes = 512u << 20;

struct UpdaterConfig {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
};

struct Update {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
  // The manifest's text, for keys such as "mandatory"; kept as text so that copying an Update
  // never walks the server's tree.
  std::string raw_json;
};

// <0, 0, >0 as semantic versions compare ("v" prefix accepted, build metadata ignored); nullopt when
// either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The update the manifest offers, nullopt when it is not strictly newer than `current_version`.
// The manifest is unsigned outside input: its nesting is bounded (util::parse_untrusted_json).
std::expected<std::optional<Update>, std::string> parse_manifest(std::string_view body,
                                                                 std::string_view current_version);

// The answer of the page's check: {version, currentVersion, body, date, rawJson}.
util::json update_json(const Update& u);

// Fetches and parses the manifest.
std::expected<std::optional<Update>, std::string> check_for_update(const UpdaterConfig& config);

// The version a signature's trusted comment names ("version:0.2.0" among its tab- or blank-separated
// fields, as `minisign -S -t "version:0.2.0"` writes it); nullopt when none or more than one is named.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Downloads the package and verifies its signature with the configured key; answers the verified bytes.
// The manifest is not signed, so the version it offers must also be the one the signature's trusted
// comment names: an older signed package cannot be offered as newer.
std::expected<std::string, std::string> download_verified(const Update& update, const UpdaterConfig& config);

// Puts `bytes` in place of `target` (executable mode) through a temporary file in the same
// directory and one rename, so the old file stays whole until the new one is complete.
std::expected<void, std::string> install_update(const std::string& bytes, const std::filesystem::path& target);

struct HttpAnswer {
  long status = 0;
  std::string body;
};
// GET through the shared HTTP client (http and https only, TLS verified, no redirects), at most
// `max_bytes` of body.
std::expected<HttpAnswer, std::string> http_get(const std::string& url, std::size_t max_bytes);

}  // namespace desktop::shell
