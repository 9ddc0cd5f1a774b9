/*
 * Describes to the model which functions it may call, decides by name whether a requested call
 * passes, and shrinks results to a size the model can take. Small helpers make JSON Schema
 * fragments, fn_tool wraps them, and tool_schemas collects the finished list. Names are judged by
 * two independent checks, an exact allow list and a broader deny list, and neither calls the
 * other. Results go through truncate_tool_result, which first cuts arrays in place and falls back
 * to a text preview only when the serialized value is still too long.
 */
#include "llm/tools.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "util/text.hpp"

namespace llm {

namespace {

// Builds the schema of an object that admits no properties beyond those named. The required key is
// written only when there is a name to put in it, so a tool with purely optional arguments, such
// as scan_status, has no such key at all.
json object_params(json properties, std::vector<std::string> required) {
  json p = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) p["required"] = std::move(required);
  return p;
}

json no_params() { return object_params(json::object(), {}); }

json typed(std::string_view type) { return {{"type", type}}; }

json typed(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

// Builds one variant of a draft action. The const pins the value of kind, and every field given is
// also required, so the mkdir variant demands kind and path and refuses anything else.
json action_object(std::string_view kind, std::vector<std::pair<std::string, std::string>> fields) {
  json props = {{"kind", {{"const", kind}}}};
  std::vector<std::string> required = {"kind"};
  for (auto& [name, type] : fields) {
    props[name] = typed(type);
    required.push_back(name);
  }
  return {{"type", "object"},
          {"properties", std::move(props)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

// Must list the same names as tool_schemas: a tool offered but absent here is turned down by
// is_tool_allowed. The size has to match the list, because a larger one would fill the rest with
// empty views and make the empty name match.
constexpr std::array<std::string_view, 15> kAllowed = {"get_app_state",   "list_jobs",     "list_volumes",
                                                       "select_volume",   "get_children",  "search_nodes",
                                                       "start_scan",      "scan_status",   "find_duplicate_candidates",
                                                       "start_hash",      "dup_status",    "list_duplicates",
                                                       "dup_group_files", "propose_draft", "explain_draft"};

}  // namespace

json fn_tool(std::string name, std::string description, json parameters) {
  return {
      {"type", "function"},
      {"function",
       {{"name", std::move(name)}, {"description", std::move(description)}, {"parameters", std::move(parameters)}}}};
}

std::vector<json> tool_schemas() {
  // The two forms of min_size differ only in the description. Each carries the default 1048576,
  // which is 1024 * 1024 bytes or 1 MiB, and stays out of the required lists, so the model may
  // omit it.
  json min_size_default = typed("integer");
  min_size_default["default"] = 1048576;
  json min_size_described = typed("integer", "Minimum file size in bytes");
  min_size_described["default"] = 1048576;

  std::vector<json> tools;
  tools.push_back(fn_tool(
      "get_app_state",
      "Return what the Varnholme UI currently shows: active volume/path/breadcrumb, whether a scan is running, and "
      "job statuses. Call this when the user refers to 'this disk', 'current folder', or an in-progress scan.",
      no_params()));
  tools.push_back(fn_tool("list_jobs",
                          "List all scan/hash jobs with state, pct, message, volume_id. Use when job_id is unknown.",
                          no_params()));
  tools.push_back(fn_tool("list_volumes", "List indexed volumes (id, root_path, label, last_scan_at).", no_params()));
  tools.push_back(
      fn_tool("select_volume", "Set the active volume context for subsequent tools.",
              object_params({{"volume_id", typed("integer", "Volume id from list_volumes")}}, {"volume_id"})));
  tools.push_back(fn_tool(
      "get_children", "List direct children of a folder (sizes from aggregates). Prefer this over dumping trees.",
      object_params({{"volume_id", typed("integer")},
                     {"parent_id",
                      {{"type", {"integer", "null"}}, {"description", "Node id; null/omit for volume root children"}}}},
                    {"volume_id"})));
  tools.push_back(fn_tool("search_nodes",
                          "Search node names under a volume (substring). Results truncated; refine query to page.",
                          object_params({{"volume_id", typed("integer")},
                                         {"q", typed("string")},
                                         {"min_size", typed("integer", "Optional minimum size in bytes")}},
                                        {"volume_id", "q"})));
  tools.push_back(fn_tool("start_scan", "Start a filesystem scan for a volume. Returns job_id; poll scan_status.",
                          object_params({{"volume_id", typed("integer")}}, {"volume_id"})));
  tools.push_back(fn_tool("scan_status", "Poll one job by job_id. If job_id omitted, returns the same as list_jobs.",
                          object_params({{"job_id", typed("string", "Optional; omit to list all jobs")}}, {})));
  tools.push_back(
      fn_tool("find_duplicate_candidates", "List size buckets that may contain duplicates (before hashing).",
              object_params({{"volume_id", typed("integer")}, {"min_size", min_size_described}}, {"volume_id"})));
  tools.push_back(
      fn_tool("start_hash", "Start SHA-256 hashing of size-bucket candidates. Returns job_id; poll dup_status.",
              object_params({{"volume_id", typed("integer")}, {"min_size", min_size_default}}, {"volume_id"})));
  tools.push_back(fn_tool("dup_status",
                          "Poll hash job status. Returns {id,state,pct,error,message}. error=null with state=done "
                          "means success — then call list_duplicates.",
                          object_params({{"job_id", typed("string")}}, {"job_id"})));
  tools.push_back(fn_tool(
      "list_duplicates",
      "List confirmed duplicate group summaries after hashing (id, size, hash, file_count, reclaimable). Does NOT "
      "include file paths — call dup_group_files(group_id) for absolute paths before proposing trash/moves. Call "
      "after dup_status shows done.",
      object_params({{"volume_id", typed("integer")}}, {"volume_id"})));
  tools.push_back(fn_tool(
      "dup_group_files",
      "List absolute paths for one duplicate group (node_id, path, mtime, size). Required before propose_draft "
      "trash/move on duplicates — list_duplicates alone has no paths. Pass group id from list_duplicates.",
      object_params(
          {{"volume_id", typed("integer")}, {"group_id", typed("integer", "dup_groups.id from list_duplicates")}},
          {"volume_id", "group_id"})));
  // An item has to match exactly one of the four variants, and their differing kind constants keep
  // them apart. The trash here is a value inside the arguments, so it does not clash with
  // is_tool_denied, which looks at tool names.
  json actions = {{"type", "array"},
                  {"items",
                   {{"oneOf",
                     {action_object("trash", {{"path", "string"}, {"bytes", "integer"}}),
                      action_object("move", {{"from", "string"}, {"to", "string"}}),
                      action_object("rename", {{"from", "string"}, {"to", "string"}}),
                      action_object("mkdir", {{"path", "string"}})}}}}};
  tools.push_back(fn_tool("propose_draft",
                          "Create a draft of actions for the user to confirm in the UI. Never applies changes. Human "
                          "confirmation is mandatory.",
                          object_params({{"actions", std::move(actions)}}, {"actions"})));
  tools.push_back(fn_tool("explain_draft", "Load a draft by id and return status, summary, and actions.",
                          object_params({{"draft_id", typed("string")}}, {"draft_id"})));
  return tools;
}

// Compares byte for byte, so case counts: list_jobs passes and List_Jobs does not.
bool is_tool_allowed(std::string_view name) {
  return std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
}

// Lowercases first, so RM and Bash are caught too, then tries whole names, fragments and prefixes
// in turn. Short words such as sh are matched only whole, since start_hash contains sh and would
// otherwise be refused. The rm prefix is broad: rmdir is denied, and so would be any new tool
// whose name begins that way.
bool is_tool_denied(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      "rm",         "sh",         "zsh",         "cmd",         "bash",        "exec",
      "trash",      "shell",      "unlink",      "delete",      "remove",      "terminal",
      "powershell", "write_file", "draft_apply", "apply_draft", "run_command", "run_terminal"};
  static constexpr std::string_view kContains[] = {"draft_apply", "apply_draft", "unlink",
                                                   "shell",       "terminal",    "run_command"};
  const std::string lower = util::ascii_lower(name);
  if (std::find(std::begin(kExact), std::end(kExact), lower) != std::end(kExact)) return true;
  for (auto part : kContains)
    if (lower.find(part) != std::string::npos) return true;
  return lower.starts_with("rm") || lower.starts_with("trash_");
}

json truncation_marker(std::size_t omitted) { return {{kTruncatedRowsKey, omitted}}; }

namespace {

// The count of a trailing marker that a tool put there itself.
std::optional<std::size_t> trailing_marker(const json& array) {
  if (array.empty()) return std::nullopt;
  const json& last = array.back();
  // Requires a lone key with an unsigned count, so a real row that merely has this key among
  // others is not taken for a marker.
  if (!last.is_object() || last.size() != 1) return std::nullopt;
  auto it = last.find(kTruncatedRowsKey);
  if (it == last.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::size_t>();
}

}  // namespace

void truncate_arrays(json& value) {
  if (value.is_array()) {
    // The old count is read before the erase below, which removes the old marker along with the
    // surplus rows. With 60 rows and a marker of 40, rows is 60, 10 are removed, and the new
    // marker says 50. With 50 rows and a marker nothing is cut, so a second pass leaves the array
    // alone.
    const auto earlier = trailing_marker(value);
    const std::size_t rows = value.size() - (earlier ? 1 : 0);
    if (rows > kMaxResultArrayElements) {
      const std::size_t removed = rows - kMaxResultArrayElements;
      value.erase(value.begin() + kMaxResultArrayElements, value.end());
      value.push_back(truncation_marker(removed + earlier.value_or(0)));
    }
    // Descends after the cut, so dropped rows cost no work. A marker holds just a number and
    // passes through unchanged.
    for (auto& element : value) truncate_arrays(element);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) truncate_arrays(member);
  }
}

json truncate_tool_result(json result) {
  truncate_arrays(result);
  std::string text;
  try {
    text = util::dump(result);
  } catch (const std::exception&) {
    return {{"error", "serialize_failed"}};
  }
  if (text.size() <= kMaxResultBytes) return result;
  // The first 8112 code points; the writer replaced any ill-formed UTF-8, so lead bytes mark them.
  std::size_t end = 0, chars = 0;
  while (end < text.size() && chars < kResultPreviewChars) {
    // Steps over one lead byte and then its continuation bytes, those of the form 10xxxxxx, so the
    // cut never lands inside a character.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  // Taken before the resize, so the model learns the full length: 9000 ASCII bytes give a preview
  // of 8112 and original_bytes 9000.
  const std::size_t original = text.size();
  text.resize(end);
  return {{"truncated", true}, {"preview", std::move(text)}, {"original_bytes", original}};
}

}  // namespace llm
