/*
 * Builds the small records that pass between the model client and the tool loop: the message
 * carrying a tool's result, the stored form of requested calls, and the trace entry with its
 * summary line. Call arguments stay JSON values here; they become text when a request is built
 * from the message.
 */
#include "llm/llm.hpp"

#include <fmt/format.h>

namespace llm {

ChatMessage ChatMessage::tool_result(const std::string& call_id, const std::string& tool_name, std::string content) {
  ChatMessage m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_call_id = call_id;
  m.name = tool_name;
  return m;
}

json tool_calls_json(const std::vector<ToolCall>& calls) {
  json out = json::array();
  for (const auto& call : calls) {
    out.push_back(
        {{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
  }
  return out;
}

util::ordered_json trace_entry_json(const ToolTraceEntry& entry) {
  util::ordered_json out = util::ordered_json::object();
  out["name"] = entry.name;
  out["ok"] = entry.ok;
  out["summary"] = entry.summary;
  return out;
}

// The first matching test decides, so a result with both "draft_id" and "state" is summarized by
// its draft. For tool "t", {"state":"running","pct":42.5} gives "t: running 42%".
std::string summarize_result(std::string_view tool_name, const json& result) {
  if (result.is_array()) return fmt::format("{}: {} row(s)", tool_name, result.size());
  if (result.is_object()) {
    // The key's presence is enough; its value is not looked at.
    if (result.contains("truncated")) return fmt::format("{}: truncated", tool_name);
    if (auto it = result.find("draft_id"); it != result.end())
      return fmt::format("{}: draft_id={}", tool_name, util::dump(*it));
    if (auto it = result.find("job_id"); it != result.end())
      return fmt::format("{}: job_id={}", tool_name, util::dump(*it));
    // A null "error" means no error and falls through to the "state" test.
    if (auto it = result.find("error"); it != result.end() && !it->is_null())
      return fmt::format("{}: error ({})", tool_name, it->is_string() ? it->get<std::string>() : "error");
    if (auto it = result.find("state"); it != result.end()) {
      std::string pct;
      if (auto p = result.find("pct"); p != result.end() && p->is_number())
        // Ties go to the even neighbour, as the default rounding of a correctly rounded conversion.
        pct = fmt::format(" {:.0f}%", p->get<double>());
      return fmt::format("{}: {}{}", tool_name, it->is_string() ? it->get<std::string>() : "?", pct);
    }
  }
  return fmt::format("{}: ok", tool_name);
}

}  // namespace llm
