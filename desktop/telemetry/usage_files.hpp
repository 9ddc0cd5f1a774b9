#pragma once
// The two files of usage telemetry in the data directory: "install_id" (the installation's UUID,
// 36 lower-case characters, no line end) and "usage.json" (the consent, {"enabled":bool}).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::telemetry {

inline constexpr const char* install_id_file_name = "install_id";
inline constexpr const char* usage_file_name = "usage.json";

// The canonical text (lower case, hyphenated) of a UUID written as 32 hex digits, hyphenated
// 8-4-4-4-12, that form in braces, or behind "urn:uuid:" (any case); none for anything else.
std::optional<std::string> parse_uuid(std::string_view text);

// The id stored in the file (trimmed, any accepted form; the file is left as it is), or a new random
// id written to the file (parents created). Write failures are ignored: the new id serves this run.
std::string load_install_id(const std::filesystem::path& file);

// The consent a "usage.json" text holds: an object with exactly one boolean "enabled" (other keys
// skipped) or a one-element array holding the boolean; none for any other text.
std::optional<bool> parse_usage_enabled(std::string_view text);

// The consent stored in the file; on when it is missing, unreadable or not as above.
bool load_usage_enabled(const std::filesystem::path& file);

// {"enabled":true} or {"enabled":false}: what the file and the front end get.
std::string usage_json(bool enabled);

}  // namespace desktop::telemetry
