/*
 * Checks the small helpers that shape messages, tool calls, errors, trace entries and result
 * summaries, without a server. Several cases compare dumped text, so key order and spelling are
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include "llm/llm.hpp"

using llm::json;

// Present but empty must stay distinct from absent: both optionals are set even though their texts
// are empty, while tool_calls stays unset.
TEST(ChatMessage, ToolResultCarriesIdAndNameEvenWhenEmpty) {
  const std::string id, name;
  auto m = llm::ChatMessage::tool_result(id, name, "{\"ok\":1}");
  EXPECT_EQ(m.role, "tool");
  EXPECT_EQ(m.content, "{\"ok\":1}");
  ASSERT_TRUE(m.tool_call_id.has_value());
  ASSERT_TRUE(m.name.has_value());
  EXPECT_EQ(*m.tool_call_id, "");
  EXPECT_EQ(*m.name, "");
  EXPECT_FALSE(m.tool_calls.has_value());
}

// Arguments keep their JSON type at this stage: an object stays an object, and text that does not
// parse stays a string.
TEST(ToolCallsJson, KeepsArgumentsAsGivenAndWritesSortedKeys) {
  std::vector<llm::ToolCall> calls = {
      {"call_a", "get_children", json{{"volume_id", 1}}},
      {"call_b", "search_nodes", json("{not json")},
  };
  const json list = llm::tool_calls_json(calls);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0]["function"]["arguments"].is_object());
  EXPECT_TRUE(list[1]["function"]["arguments"].is_string());
  EXPECT_EQ(util::dump(list),
            R"([{"function":{"arguments":{"volume_id":1},"name":"get_children"},"id":"call_a","type":"function"},)"
            R"({"function":{"arguments":"{not json","name":"search_nodes"},"id":"call_b","type":"function"}])");
}

TEST(LlmErrorText, CancelledHasItsWordAndOthersTheirMessageAlone) {
  EXPECT_EQ(llm::LlmError::cancelled().text(), "cancelled");
  EXPECT_EQ(llm::LlmError::connection("a b").text(), "a b");
  EXPECT_EQ(llm::LlmError::http(" x ").text(), " x ");
  EXPECT_EQ(llm::LlmError::transport("").text(), "");
}

// A failed entry still writes ok as false rather than leaving the key out.
TEST(TraceEntryJson, KeepsDeclarationOrderAndFalse) {
  EXPECT_EQ(util::dump(llm::trace_entry_json({"list_volumes", false, "boom"})),
            R"({"name":"list_volumes","ok":false,"summary":"boom"})");
}

// Rules are tried in order: an array, the mere presence of truncated (even false), draft_id,
// job_id, a non-null error, then state with pct. Halves round to the even number, so 42.5 gives 42
// and 43.5 gives 44. A state that is not text prints as ?, and a pct that is not a number is left
// out.
TEST(SummarizeResult, FirstFittingRuleWins) {
  struct Case {
    json result;
    const char* summary;
  } cases[] = {
      {json::array({1, 2, 3}), "t: 3 row(s)"},
      {json{{"truncated", false}, {"draft_id", "d"}}, "t: truncated"},
      {json{{"draft_id", "abc"}, {"job_id", "j"}}, "t: draft_id=\"abc\""},
      {json{{"draft_id", nullptr}}, "t: draft_id=null"},
      {json{{"job_id", 7}, {"error", "x"}}, "t: job_id=7"},
      {json{{"error", "disk gone"}, {"state", "error"}}, "t: error (disk gone)"},
      {json{{"error", 3}}, "t: error (error)"},
      {json{{"error", nullptr}, {"state", "done"}, {"pct", 100}}, "t: done 100%"},
      {json{{"state", "running"}, {"pct", 42.5}}, "t: running 42%"},
      {json{{"state", "running"}, {"pct", 43.5}}, "t: running 44%"},
      {json{{"state", "running"}, {"pct", -3.6}}, "t: running -4%"},
      {json{{"state", 5}, {"pct", "12"}}, "t: ?"},
      {json{{"state", "paused"}, {"pct", nullptr}}, "t: paused"},
      {json{{"state", "done"}, {"pct", 7u}}, "t: done 7%"},
      {json::object(), "t: ok"},
      {json("text"), "t: ok"},
      {json(nullptr), "t: ok"},
      {json(false), "t: ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::summarize_result("t", c.result), c.summary) << util::dump(c.result);
}
