#pragma once
// The tools offered to the model, the policy that gates the calls it requests, and the shaping of
// what a tool returns before the model reads it.
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.hpp"

namespace llm {

inline constexpr std::size_t kMaxResultArrayElements = 50;
inline constexpr std::size_t kMaxResultBytes = 8192;
inline constexpr std::size_t kResultPreviewChars = 8112;

// The 15 function tools, built anew on every call.
std::vector<json> tool_schemas();
json fn_tool(std::string name, std::string description, json parameters);

bool is_tool_allowed(std::string_view name);
bool is_tool_denied(std::string_view name);

// The last element of an array cut short: {"_truncated_rows_omitted": n}, n the rows left out.
inline constexpr const char* kTruncatedRowsKey = "_truncated_rows_omitted";
json truncation_marker(std::size_t omitted);

// Cuts every array, at any depth, to 50 elements plus {"_truncated_rows_omitted": n}. An array that
// already ends with such a marker keeps it, its count raised by any rows cut here.
void truncate_arrays(json& value);
// Arrays cut, then a preview record when the compact text still exceeds 8192 bytes.
json truncate_tool_result(json result);

}  // namespace llm
