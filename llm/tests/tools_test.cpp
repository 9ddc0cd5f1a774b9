/*
 * Pins the behaviour of the tool layer that a model's requests and results pass through. The
 * schemas from tool_schemas are compared byte for byte with a golden file and run against the
 * allow and deny checks. Results are then traced through truncate_arrays, which shortens arrays in
 * place, and truncate_tool_result, which replaces text that is still too long with a preview
 * object. Several cases feed that output to summarize_result, so the wording of a summary depends
 * on the shape truncation leaves behind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "llm/llm.hpp"
#include "llm/tools.hpp"

using llm::json;

namespace {

// Binary mode keeps line endings untranslated, so a stray carriage return would show up as a
// mismatch. A file that cannot be opened yields an empty vector, which the caller's size check
// catches.
std::vector<std::string> golden_lines() {
  std::ifstream in(std::string(VARNHOLME_SOURCE_DIR) + "/llm/tests/data/tool_catalogue.jsonl", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each row equals its own index, so a test can tell which rows survived a cut and in what order.
json rows(size_t n) {
  json a = json::array();
  for (size_t i = 0; i < n; ++i) a.push_back(i);
  return a;
}

}  // namespace

TEST(ToolCatalogue, MatchesTheHandWrittenCatalogueByteForByte) {
  const auto golden = golden_lines();
  const auto tools = llm::tool_schemas();
  // Both sizes are asserted before the loop because it indexes golden by positions taken from
  // tools.
  ASSERT_EQ(golden.size(), 15u);
  ASSERT_EQ(tools.size(), 15u);
  for (size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(util::dump(tools[i]), golden[i]) << "tool " << i + 1;
  // The whole list as it goes into a request body.
  std::string joined = "[";
  // The comma goes before every entry but the first, matching compact output without spaces.
  for (size_t i = 0; i < golden.size(); ++i) joined += (i ? "," : "") + golden[i];
  joined += "]";
  EXPECT_EQ(util::dump(json(tools)), joined);
  EXPECT_EQ(json(llm::tool_schemas()), json(tools));
}

TEST(ToolCatalogue, EmDashesAreWrittenAsUtf8AndEveryNameIsAllowed) {
  for (const auto& tool : llm::tool_schemas()) {
    const std::string text = util::dump(tool);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_TRUE(text.starts_with("{\"function\":"));
    const std::string name = tool["function"]["name"];
    EXPECT_TRUE(llm::is_tool_allowed(name)) << name;
    EXPECT_FALSE(llm::is_tool_denied(name)) << name;
  }
  // The bytes E2 80 94 are the UTF-8 em dash. The space after them also ends the hex escape, which
  // would otherwise absorb any hex digits that follow.
  EXPECT_NE(util::dump(llm::tool_schemas()[10]).find("success \xE2\x80\x94 then"), std::string::npos);
}

TEST(ToolCatalogue, FnToolWrapsItsParts) {
  EXPECT_EQ(util::dump(llm::fn_tool("x", "d", json{{"k", 1}})),
            R"({"function":{"description":"d","name":"x","parameters":{"k":1}},"type":"function"})");
}

TEST(ToolPolicy, DenyRulesFoldAsciiCaseAndAllowListIsExact) {
  // The two answers are independent: "Get_App_State" is neither denied nor allowed, because only
  // the deny check folds case. Deny rules also differ in reach: "my_shell_tool" is caught by a
  // word inside it, "trash_bin" is denied while "trashcan" is not, and "delete" is denied while
  // "delete_file" is not.
  struct Case {
    const char* name;
    bool denied;
    bool allowed;
  } cases[] = {
      {"BASH", true, false},
      {"Shell", true, false},
      {"Run_Command", true, false},
      {"Get_App_State", false, false},
      {"get_app_state", false, true},
      {"rmdir", true, false},
      {"rm_files", true, false},
      {"rm", true, false},
      {"r", false, false},
      {"trash", true, false},
      {"trash_bin", true, false},
      {"trashcan", false, false},
      {"delete", true, false},
      {"delete_file", false, false},
      {"ssh", false, false},
      {"execute", false, false},
      {"cmdline", false, false},
      {"my_shell_tool", true, false},
      {"open_terminal_window", true, false},
      {"do_unlink_now", true, false},
      {"x_apply_draft_y", true, false},
      {"DRAFT_APPLY_now", true, false},
      {"", false, false},
      {"propose_draft", false, true},
      {" list_jobs", false, false},
      {"İrm", false, false},
      {"run_terminal", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(llm::is_tool_denied(c.name), c.denied) << c.name;
    EXPECT_EQ(llm::is_tool_allowed(c.name), c.allowed) << c.name;
  }
}

TEST(TruncateArrays, CutsAtFiftyWithAMarkerAtEveryDepth) {
  struct Case {
    size_t n;
    size_t kept;
    // Empty means the array must come back unchanged, with no marker added.
    std::optional<size_t> omitted;
  } cases[] = {{0, 0, {}}, {50, 50, {}}, {51, 50, 1}, {1000, 50, 950}};
  for (const auto& c : cases) {
    json v = rows(c.n);
    llm::truncate_arrays(v);
    // The marker is an extra element, so 1000 rows become 50 + 1 = 51 with 950 omitted. This must
    // be an ASSERT, since v[49] and back() below rely on the size.
    ASSERT_EQ(v.size(), c.kept + (c.omitted ? 1 : 0)) << c.n;
    if (c.omitted) {
      EXPECT_EQ(v.back(), (json{{"_truncated_rows_omitted", *c.omitted}}));
      EXPECT_EQ(v[49], 49);
    } else {
      EXPECT_EQ(v, rows(c.n));
    }
  }

  json nested = {{"a", {{"b", rows(60)}}}, {"list", json::array({rows(52), rows(3)})}};
  json wide = json::object();
  for (int i = 0; i < 80; ++i) wide["k" + std::to_string(i)] = i;
  nested["wide"] = wide;
  llm::truncate_arrays(nested);
  EXPECT_EQ(nested["a"]["b"].size(), 51u);
  EXPECT_EQ(nested["a"]["b"][50]["_truncated_rows_omitted"], 10);
  EXPECT_EQ(nested["list"][0].size(), 51u);
  EXPECT_EQ(nested["list"][0][50]["_truncated_rows_omitted"], 2);
  EXPECT_EQ(nested["list"][1].size(), 3u);
  EXPECT_EQ(nested["wide"].size(), 80u);  // objects are never shortened
}

TEST(TruncateArrays, AMarkerTheToolAlreadyPutThereKeepsItsCount) {
  // Builds n rows followed by a marker, the shape of a result that a tool has already shortened
  // itself.
  const auto marked = [](size_t n, size_t omitted) {
    json v = rows(n);
    v.push_back(llm::truncation_marker(omitted));
    return v;
  };
  // An existing marker does not count as a row, so 50 rows plus a marker stay as they are. With 60
  // rows and a marker of 20, ten more rows go and the new count is 10 + 20 = 30.
  struct Case {
    json in;
    json out;
  } cases[] = {
      {marked(50, 20), marked(50, 20)},
      {marked(3, 7), marked(3, 7)},
      {marked(60, 20), marked(50, 30)},
      // Only an object of that one key is a marker; a row that merely has the key is a row.
      {[] {
         // If this last row were mistaken for a marker, the array would come back unchanged
         // instead of losing one row.
         json v = rows(50);
         v.push_back({{"_truncated_rows_omitted", 1}, {"id", 5}});
         return v;
       }(),
       marked(50, 1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    json v = c.in;
    llm::truncate_arrays(v);
    EXPECT_EQ(v, c.out);
  }
}

TEST(TruncateToolResult, KeepsUpTo8192BytesAndPreviewsBeyond) {
  // A text value of n ASCII letters is written as n + 2 bytes.
  for (size_t total : {size_t{8192}, size_t{8193}}) {
    json v = std::string(total - 2, 'a');
    json out = llm::truncate_tool_result(v);
    if (total == 8192) {
      // The limit is inclusive: 8190 letters plus two quotes make exactly 8192 bytes and pass
      // through untouched.
      EXPECT_EQ(out, v);
    } else {
      EXPECT_EQ(out["truncated"], true);
      EXPECT_EQ(out["original_bytes"], 8193);
      // The preview is cut from the serialized text, so it starts with the JSON quote and has no
      // closing one: 1 + 8111 = 8112 characters.
      EXPECT_EQ(out["preview"].get<std::string>(), "\"" + std::string(8111, 'a'));
      EXPECT_EQ(llm::summarize_result("t", out), "t: truncated");
      EXPECT_TRUE(util::dump(out).starts_with(R"({"original_bytes":8193,"preview":")"));
    }
  }
}

TEST(TruncateToolResult, PreviewCountsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "\xE2\x82\xAC";  // euro sign, three bytes
  json out = llm::truncate_tool_result(json(text));
  EXPECT_EQ(out["original_bytes"], 30002);
  const std::string preview = out["preview"];
  // The same 8112 characters now take 1 + 8111 * 3 = 24334 bytes, so a preview can be larger than
  // the 8192-byte limit that triggered it.
  EXPECT_EQ(preview.size(), 24334u);
  EXPECT_EQ(preview.substr(0, 4), "\"\xE2\x82\xAC");
  // The cut must fall between characters; a split euro sign would leave invalid UTF-8 at the end.
  EXPECT_EQ(preview.substr(preview.size() - 3), "\xE2\x82\xAC");
}

TEST(TruncateToolResult, MeasuresTheTextAfterArraysWereCut) {
  // 120 rows of about 100 bytes: over the limit before cutting, well under after.
  json result = json::array();
  for (int i = 0; i < 120; ++i) result.push_back({{"name", std::string(90, 'x')}, {"i", i}});
  ASSERT_GT(util::dump(result).size(), 8192u);
  json out = llm::truncate_tool_result(result);
  ASSERT_TRUE(out.is_array());
  EXPECT_EQ(out.size(), 51u);
  // The summary counts elements, so the marker is included in the 51.
  EXPECT_EQ(llm::summarize_result("search_nodes", out), "search_nodes: 51 row(s)");

  // Still too long after cutting: a preview whose size is that of the cut text.
  json big = json::array();
  for (int i = 0; i < 120; ++i) big.push_back(std::string(300, 'y'));
  // truncate_arrays works in place, so the expected size is measured on a copy while big keeps its
  // 120 rows. The 50 kept strings alone take about 15,000 bytes.
  json cut = big;
  llm::truncate_arrays(cut);
  json preview = llm::truncate_tool_result(big);
  EXPECT_EQ(preview["original_bytes"], util::dump(cut).size());
  EXPECT_EQ(llm::summarize_result("search_nodes", preview), "search_nodes: truncated");
}

TEST(TruncateToolResult, PreviewHidesKeysOfTheOriginal) {
  // The blob alone pushes the result over the limit. The other keys then no longer exist at the
  // top level of the output, so the summary can report only the truncation.
  json result = {{"draft_id", "d1"}, {"job_id", "j"}, {"error", "e"}, {"blob", std::string(9000, 'z')}};
  json out = llm::truncate_tool_result(result);
  EXPECT_EQ(llm::summarize_result("propose_draft", out), "propose_draft: truncated");
}
