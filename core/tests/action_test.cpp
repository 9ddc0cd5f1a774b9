/*
 * Tests how draft actions are written as JSON and read back, along with their summary line and the
 * draft status texts. kAll holds one action of each kind and is shared by the writer, round-trip
 * and summary tests, so changing it means changing the strings they expect. The reader tests run
 * tables in which accepted input is compared by writing the result back and refused input by its
 * full error text, so the wording of those errors is pinned as well.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/draft/action.hpp"
#include "util/json.hpp"

namespace dr = core::draft;

namespace {

// The values are chosen to be awkward: a quote, a backslash and a newline that need escaping, a
// non-ASCII name, and 18446744073709551615, the largest 64-bit unsigned number, which neither a
// signed integer nor a double can hold exactly.
const std::vector<dr::Action> kAll = {
    dr::Trash{"/v/a \"q\"\\b\nc", 18446744073709551615ull},
    dr::Move{"/v/a", "/v/b"},
    dr::Rename{"/v/c", "/v/ç"},
    dr::Mkdir{"/v/new"},
};

TEST(DraftJson, WritesCompactObjectsWithKindFirst) {
  EXPECT_EQ(dr::to_json_text(kAll),
            R"([{"kind":"trash","path":"/v/a \"q\"\\b\nc","bytes":18446744073709551615},)"
            R"({"kind":"move","from":"/v/a","to":"/v/b"},{"kind":"rename","from":"/v/c","to":"/v/ç"},)"
            R"({"kind":"mkdir","path":"/v/new"}])");
  EXPECT_EQ(dr::to_json_text(std::vector<dr::Action>{}), "[]");
  // The free-form value has the same members; its keys come out sorted.
  EXPECT_EQ(util::dump(dr::to_json_value(dr::Trash{"/v/x", 3})), R"({"bytes":3,"kind":"trash","path":"/v/x"})");
  EXPECT_EQ(util::dump(dr::to_json_value(dr::Move{"/a", "/b"})), R"({"from":"/a","kind":"move","to":"/b"})");
}

TEST(DraftJson, ListRoundTrips) {
  // This also guards the byte count: if it passed through a double on the way,
  // 18446744073709551615 would be rounded and the lists would differ.
  auto back = dr::actions_from_json_text(dr::to_json_text(kAll));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, kAll);
}

// Object members may come in any order and unknown ones are skipped, nested values included. The
// array form is the kind followed by its fields in a fixed order; the length in its errors leaves
// out the tag, so ["trash","/a"] is reported as length 1 where 2 are expected. Kinds are
// case-sensitive, and a repeated member is an error even when both values agree.
// 18446744073709551616 is one above the 64-bit maximum and must be refused, not wrapped to 0.
TEST(DraftJson, ReaderAcceptsObjectAndArrayFormsAndRefusesTheRest) {
  // Prefix shared by all the error texts expected in this table.
  const std::string bad = "invalid argument: ";
  struct Case {
    const char* text;
    std::string expected;  // the action written back, or the error text
  } cases[] = {
      {R"({"kind":"trash","path":"/a","bytes":5})", R"({"kind":"trash","path":"/a","bytes":5})"},
      {R"({"bytes":5,"path":"/a","kind":"trash"})", R"({"kind":"trash","path":"/a","bytes":5})"},
      {R"({"kind":"trash","x":[1,{"y":2}],"path":"/a","bytes":0,"kinds":1})",
       R"({"kind":"trash","path":"/a","bytes":0})"},
      {R"({"to":"/b","kind":"rename","from":"/a"})", R"({"kind":"rename","from":"/a","to":"/b"})"},
      {R"(["trash","/a",18446744073709551615])", R"({"kind":"trash","path":"/a","bytes":18446744073709551615})"},
      {R"(["move","/a","/b"])", R"({"kind":"move","from":"/a","to":"/b"})"},
      {R"(["mkdir","/a"])", R"({"kind":"mkdir","path":"/a"})"},
      // the tag
      {R"({"kind":"Trash","path":"/a","bytes":5})",
       bad + "unknown variant `Trash`, expected one of `trash`, `move`, `rename`, `mkdir`"},
      {R"({"path":"/a"})", bad + "missing field `kind`"},
      {R"({"kind":7,"path":"/a"})", bad + "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":"mkdir","kind":"mkdir","path":"/a"})", bad + "duplicate field `kind`"},
      {R"(["Mkdir","/a"])", bad + "unknown variant `Mkdir`, expected one of `trash`, `move`, `rename`, `mkdir`"},
      {R"([null,"/a"])", bad + "invalid type: null, expected variant identifier"},
      // the fields
      {R"({"kind":"mkdir","path":"/a","path":"/b"})", bad + "duplicate field `path`"},
      {R"({"kind":"trash","path":"/a"})", bad + "missing field `bytes`"},
      {R"({"kind":"move","to":"/b"})", bad + "missing field `from`"},
      {R"({"kind":"trash","path":"/a","bytes":-1})", bad + "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"trash","path":"/a","bytes":1.5})", bad + "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"trash","path":"/a","bytes":"5"})", bad + "invalid type: string \"5\", expected u64"},
      {R"({"kind":"trash","path":"/a","bytes":18446744073709551616})",
       bad + "invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"kind":"move","from":"/a","to":5})", bad + "invalid type: integer `5`, expected a string"},
      {R"({"kind":"move","from":null,"to":"/b"})", bad + "invalid type: null, expected a string"},
      {R"({"kind":"mkdir","path":["/a"]})", bad + "invalid type: sequence, expected a string"},
      // the array form's length
      {"[]", bad + "invalid length 0, expected internally tagged enum Action"},
      {R"(["trash","/a"])", bad + "invalid length 1, expected struct variant Action::Trash with 2 elements"},
      {R"(["mkdir","/a","/b"])", bad + "invalid length 2, expected struct variant Action::Mkdir with 1 elements"},
      {R"(["rename","/a",5])", bad + "invalid type: integer `5`, expected a string"},
      // other JSON types
      {R"("trash")", bad + "invalid type: string \"trash\", expected internally tagged enum Action"},
      {"5", bad + "invalid type: integer `5`, expected internally tagged enum Action"},
      {"null", bad + "invalid type: null, expected internally tagged enum Action"},
      {"true", bad + "invalid type: boolean `true`, expected internally tagged enum Action"},
  };
  for (const auto& c : cases) {
    auto a = dr::action_from_json_text(c.text);
    // Either outcome becomes a string, so input that is wrongly accepted shows up as JSON set
    // against the expected error, and the reverse.
    EXPECT_EQ(a ? dr::to_json_text(*a) : a.error().text(), c.expected) << c.text;
  }
}

TEST(DraftJson, MalformedTextIsAnError) {
  // The brackets balance, so this is well-formed however deep; the reader has to return an error
  // instead of exhausting the stack.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (std::string text : {std::string(), std::string(R"({"kind":"mkdir","path":"/a")"),
                           std::string(R"({"kind":"mkdir","path":"/a"} x)"), deep}) {
    auto a = dr::action_from_json_text(text);
    ASSERT_FALSE(a) << text;
    // Only the kind of error is compared, which leaves the wording for malformed text free to
    // change.
    EXPECT_EQ(a.error().kind, core::ErrorKind::InvalidArgument);
  }
}

// One list may mix the object and array forms. A single bad entry fails the whole list, and a lone
// object is not taken as a list of one.
TEST(DraftJson, ListReader) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"[]", "[]"},
      {R"([["mkdir","/a"],{"path":"/b","kind":"mkdir"}])",
       R"([{"kind":"mkdir","path":"/a"},{"kind":"mkdir","path":"/b"}])"},
      {R"({"kind":"mkdir","path":"/a"})", "invalid argument: invalid type: map, expected a sequence"},
      {R"([["mkdir","/a"],{"kind":"mkdir"}])", "invalid argument: missing field `path`"},
  };
  for (const auto& c : cases) {
    auto list = dr::actions_from_json_text(c.text);
    EXPECT_EQ(list ? dr::to_json_text(*list) : list.error().text(), c.expected) << c.text;
  }
}

// Moves and renames share one counter, so kAll counts 2 there, and only trash actions contribute
// bytes. The last case pins saturation: max - 1 plus 2 would wrap to 0 and the following 5 would
// make it 5, but the total must reach the maximum and stay there.
TEST(DraftJson, Summary) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<dr::Action> actions;
    const char* text;
  } cases[] = {
      {{}, "0 trash, 0 move/rename, 0 mkdir; 0 bytes"},
      {{dr::Trash{"/a", 10}, dr::Trash{"/b", 20}}, "2 trash, 0 move/rename, 0 mkdir; 30 bytes"},
      {kAll, "1 trash, 2 move/rename, 1 mkdir; 18446744073709551615 bytes"},
      {{dr::Trash{"/a", max - 1}, dr::Trash{"/b", 2}, dr::Trash{"/c", 5}},
       "3 trash, 0 move/rename, 0 mkdir; 18446744073709551615 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(dr::summarize(c.actions), c.text);
}

TEST(DraftJson, StatusTexts) {
  // Each status must survive the trip to text and back, which also shows that no two of them share
  // a text.
  for (auto s :
       {dr::DraftStatus::Proposed, dr::DraftStatus::Approved, dr::DraftStatus::Applied, dr::DraftStatus::Rejected}) {
    auto back = dr::parse_status(dr::status_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // Matching is exact: a capital letter, a trailing space and an empty text are all refused, and
  // the error repeats the text unchanged.
  for (const char* text : {"Approved", "approved ", "", "done"}) {
    auto s = dr::parse_status(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().text(), std::string("invalid argument: unknown draft status: ") + text);
  }
}

}  // namespace
