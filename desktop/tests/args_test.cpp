/*
 * Checks how a command's argument text becomes typed values. Each test builds an Args from a
 * command name and the raw text, then asks for keys by type and compares the value or the whole
 * error message. Building an Args does not itself report bad input: the error comes back from the
 * getter that was asked. Beside the scalar getters, the tests cover the record of repeated keys
 * that parse_with_duplicates fills, the bound on nesting, and the reading of action lists.
 */
#include <gtest/gtest.h>

#include "desktop/bridge/args.hpp"

using namespace desktop;

TEST(Args, ScalarsTheirErrorsAndOptionals) {
  // One payload serves the whole test. big is 2^63, one more than an i64 can hold, while u is 2^64
  // - 1, the largest u64.
  Args a("cmd", R"({"i":-5,"u":18446744073709551615,"b":true,"s":"x","n":null,"f":1.5,"big":9223372036854775808,)"
                R"("neg":-1,"str":"7","arr":[1],"obj":{},"e":1e20,"q":"a\"b\\c\n"})");
  EXPECT_EQ(a.i64("i").value(), -5);
  EXPECT_EQ(a.u64("u").value(), 18446744073709551615ull);
  EXPECT_EQ(a.boolean("b").value(), true);
  EXPECT_EQ(a.text("s").value(), "x");
  // The optional getters treat null and an absent key alike. The plain i64 getter tells them apart
  // below: null is a wrong type, absent is a missing key.
  EXPECT_EQ(a.opt_i64("n").value(), std::nullopt);
  EXPECT_EQ(a.opt_i64("absent").value(), std::nullopt);
  EXPECT_EQ(a.opt_bool("b").value(), std::optional<bool>(true));
  EXPECT_EQ(a.opt_text("s").value(), std::optional<std::string>("x"));

  struct Case {
    Outcome<std::string> got;
    const char* error;
  };
  // Brings results of different value types into one, so they fit in a single table. A getter that
  // succeeds by mistake turns into a value and fails the ASSERT_FALSE in the loop.
  auto err = [](auto r) -> Outcome<std::string> {
    if (r) return std::string("(no error)");
    return std::unexpected(r.error());
  };
  // A number of the right kind but out of range is an invalid value; one of another kind is an
  // invalid type. 1e20 counts as floating point because of its exponent, although it is a whole
  // number. Strings are quoted with their escapes put back, as the q case shows.
  Case cases[] = {
      {err(a.i64("absent")), "invalid args `absent` for command `cmd`: command cmd missing required key absent"},
      {err(a.i64("n")), "invalid args `n` for command `cmd`: invalid type: null, expected i64"},
      {err(a.i64("f")), "invalid args `f` for command `cmd`: invalid type: floating point `1.5`, expected i64"},
      {err(a.i64("big")),
       "invalid args `big` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64"},
      {err(a.i64("str")), "invalid args `str` for command `cmd`: invalid type: string \"7\", expected i64"},
      {err(a.u64("neg")), "invalid args `neg` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {err(a.u64("e")), "invalid args `e` for command `cmd`: invalid type: floating point `1e20`, expected u64"},
      {err(a.opt_u64("neg")), "invalid args `neg` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {err(a.boolean("s")), "invalid args `s` for command `cmd`: invalid type: string \"x\", expected a boolean"},
      {err(a.text("i")), "invalid args `i` for command `cmd`: invalid type: integer `-5`, expected a string"},
      {err(a.text("b")), "invalid args `b` for command `cmd`: invalid type: boolean `true`, expected a string"},
      {err(a.text("arr")), "invalid args `arr` for command `cmd`: invalid type: sequence, expected a string"},
      {err(a.text("obj")), "invalid args `obj` for command `cmd`: invalid type: map, expected a string"},
      {err(a.opt_text("i")), "invalid args `i` for command `cmd`: invalid type: integer `-5`, expected a string"},
      {err(a.i64("q")), "invalid args `q` for command `cmd`: invalid type: string \"a\\\"b\\\\c\\n\", expected i64"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.error;
    EXPECT_EQ(c.got.error(), c.error);
  }
}

// The limits themselves are accepted and the next integer on either side is refused, so a value is
// not silently cut to 32 bits.
TEST(Args, I32RefusesWhatDoesNotFit) {
  Args a("plugin:process|exit",
         R"({"ok":-7,"max":2147483647,"min":-2147483648,"n":null,"huge":1e300,)"
         R"("over":2147483648,"under":-2147483649,"u":18446744073709551615,"half":1.5,"s":"1"})");
  EXPECT_EQ(a.opt_i32("ok").value(), std::optional<std::int32_t>(-7));
  EXPECT_EQ(a.opt_i32("max").value(), std::optional<std::int32_t>(2147483647));
  // Written as a subtraction because 2147483648 does not fit an int, and its negation would have a
  // wider type.
  EXPECT_EQ(a.opt_i32("min").value(), std::optional<std::int32_t>(-2147483647 - 1));
  EXPECT_EQ(a.opt_i32("n").value(), std::nullopt);
  EXPECT_EQ(a.opt_i32("absent").value(), std::nullopt);
  const std::string prefix = "invalid args `";
  struct Case {
    const char* key;
    const char* reason;
  } cases[] = {
      {"huge", "invalid type: floating point `1e300`, expected i32"},
      {"half", "invalid type: floating point `1.5`, expected i32"},
      {"over", "invalid value: integer `2147483648`, expected i32"},
      {"under", "invalid value: integer `-2147483649`, expected i32"},
      {"u", "invalid value: integer `18446744073709551615`, expected i32"},
      {"s", "invalid type: string \"1\", expected i32"},
  };
  for (const auto& c : cases) {
    auto r = a.opt_i32(c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    // The command's name is repeated as it stands, with its colon and bar.
    EXPECT_EQ(r.error(), prefix + c.key + "` for command `plugin:process|exit`: " + c.reason);
  }
}

TEST(Args, RepeatedKeysAreFoundInLinearSpaceAtAnyDepth) {
  // Every level repeats a key: remembering each object's full pointer once cost quadratic memory.
  constexpr int kDepth = 20'000;
  std::string text;
  // Opens one object per level, with the next level as the value of the second k. After 20,000
  // rounds the 0 closes the innermost and the same number of braces follows.
  for (int i = 0; i < kDepth; ++i) text += R"({"k":0,"k":)";
  text += "0" + std::string(kDepth, '}');
  DuplicateKeys dups;
  // The deep text hangs under x in the second action, which also repeats path. So there are
  // repeats at /actions/1 and at all levels below x, but none at the root or in the first action.
  parse_with_duplicates(R"({"actions":[{"kind":"mkdir","path":"/a"},{"x":)" + text + R"(,"path":"/b","path":"/c"}]})",
                        dups);
  // The empty pointer means the root. A null result says that no key was repeated in the object
  // there, or that the place does not exist, as for y below.
  EXPECT_EQ(dups.at(""), nullptr);
  EXPECT_EQ(dups.at("/actions/0"), nullptr);
  ASSERT_NE(dups.at("/actions/1"), nullptr);
  EXPECT_EQ(*dups.at("/actions/1"), std::set<std::string>{"path"});
  ASSERT_NE(dups.at("/actions/1/x"), nullptr);
  EXPECT_EQ(*dups.at("/actions/1/x"), std::set<std::string>{"k"});
  // Two levels further down. Both members named k share one pointer, so the path leads into the
  // object held by the second.
  ASSERT_NE(dups.at("/actions/1/x/k/k"), nullptr);
  EXPECT_EQ(dups.at("/actions/1/y"), nullptr);
  // Without its leading slash the text is not a pointer to anything.
  EXPECT_EQ(dups.at("actions"), nullptr);

  DuplicateKeys escaped;
  parse_with_duplicates(R"({"a/b":{"~":{"z":1,"z":2}}})", escaped);
  // JSON Pointer writes a slash inside a key as ~1 and a tilde as ~0, so the key a/b becomes a~1b.
  // Without the escaping it would look like b inside a.
  ASSERT_NE(escaped.at("/a~1b/~0"), nullptr);
  EXPECT_EQ(*escaped.at("/a~1b/~0"), std::set<std::string>{"z"});
}

// A payload that is not JSON is taken as bytes. Every getter asked then fails with that reason,
// the optional one too: the key cannot be called absent when there is no object to look in.
TEST(Args, BytesPayloadAndMissingState) {
  Args raw("volume_remove", "\x01\x02 not json");
  EXPECT_EQ(raw.i64("id").error(),
            "invalid args `id` for command `volume_remove`: command volume_remove expected a value for key id but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(raw.opt_text("x").error(),
            "invalid args `x` for command `volume_remove`: command volume_remove expected a value for key x but "
            "the IPC call used a bytes payload");
  App app;
  // A type local to this test, so nothing can have registered a state for it. The lookup goes by
  // type in the App and does not depend on the payload.
  struct Unregistered {};
  EXPECT_EQ(raw.state<Unregistered>(app, "state").error(),
            "state not managed for field `state` on command `volume_remove`. You must call `.manage()` before "
            "using this command");
}

// Nesting is bounded before the text is parsed: a page that sends ten million brackets gets one pass
// over them, not a parse of them on the main thread.
TEST(Args, NestingDeeperThanTheBoundIsRefusedForEveryKey) {
  // The outer object is one level, so levels - 1 brackets follow: 3 gives an object holding [[]].
  auto nested = [](std::size_t levels) {
    // {"x":"a","deep":[[...]]} with `levels` levels counting the outer object
    return R"({"x":"a","deep":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // Exactly at the bound the text is still read, here one object and 63 arrays.
  Args fits("c", nested(desktop::kMaxArgNesting));
  EXPECT_EQ(fits.text("x").value(), "a");
  const std::string refused =
      "invalid args `x` for command `c`: recursion limit exceeded: nested deeper than 64 levels";
  // One text is a single level too deep; the other is ten million brackets that are never closed,
  // refused with the same message and not with a syntax error.
  for (const std::string& text : {nested(desktop::kMaxArgNesting + 1), std::string(10'000'000, '[')}) {
    Args deep("c", text);
    // x itself is flat, but the bound applies to the whole payload, so no key of it can be read.
    EXPECT_EQ(deep.text("x").error(), refused);
    EXPECT_EQ(deep.opt_text("x").error(), refused);
    EXPECT_FALSE(deep.raw("deep"));
  }
  // Brackets inside strings are text, escaped quotes included.
  Args quoted("c", R"({"x":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})");
  // The brackets here outnumber the bound. A scan that took the escaped quote for the end of the
  // string would count them and refuse the text.
  EXPECT_TRUE(quoted.text("x").value().starts_with("\"[[["));
}

// An action is either an object, with its keys in any order and unknown ones ignored, or an array
// of the kind followed by its fields in fixed order. The first accepted element has kind as its
// last key, so the kind cannot be assumed to come first.
TEST(Args, ActionListReadsBothFormsAndRefusesWithTheReadersReasons) {
  auto read = [](const std::string& actions_json) {
    Args a("draft_create", R"({"actions":)" + actions_json + "}");
    return a.actions("actions");
  };
  auto ok = read(R"([{"path":"/a","extra":1,"bytes":5,"kind":"trash"},["mkdir","/m"],)"
                 R"({"kind":"move","from":"/f","to":"/t"},["rename","/r","/s"],["trash","/p",0]])");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->size(), 5u);
  EXPECT_EQ((*ok)[0], ActionDto::trash("/a", 5));
  EXPECT_EQ((*ok)[1], ActionDto::mkdir("/m"));
  EXPECT_EQ((*ok)[2], ActionDto::move("/f", "/t"));
  EXPECT_EQ((*ok)[3], ActionDto::rename("/r", "/s"));
  EXPECT_EQ((*ok)[4], ActionDto::trash("/p", 0));

  const std::string prefix = "invalid args `actions` for command `draft_create`: ";
  // Lengths in the array errors leave out the kind: ["mkdir"] has length 0, and a move with four
  // paths has length 4 where 2 are expected. Too few and too many elements are worded differently.
  // Kinds are case-sensitive, so Trash is unknown.
  struct Case {
    const char* actions;
    const char* reason;
  } cases[] = {
      {R"({"kind":"mkdir","path":"/m"})", "invalid type: map, expected a sequence"},
      {R"(["x"])", "invalid type: string \"x\", expected internally tagged enum ActionDto"},
      {R"([null])", "invalid type: null, expected internally tagged enum ActionDto"},
      {R"([{"path":"/a"}])", "missing field `kind`"},
      {R"([[]])", "missing field `kind`"},
      {R"([{"kind":"mkdir","kind":"mkdir","path":"/a"}])", "duplicate field `kind`"},
      {R"([{"kind":5,"path":"/a"}])", "invalid type: integer `5`, expected variant identifier"},
      {R"([{"kind":"Trash","path":"/a","bytes":1}])",
       "unknown variant `Trash`, expected one of `trash`, `move`, `rename`, `mkdir`"},
      {R"([{"kind":"trash","path":"/a"}])", "missing field `bytes`"},
      {R"([{"kind":"move","from":"/a"}])", "missing field `to`"},
      {R"([{"kind":"mkdir","path":"/a","path":"/b"}])", "duplicate field `path`"},
      {R"([{"kind":"trash","path":"/a","bytes":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"kind":"trash","path":"/a","bytes":1.0}])", "invalid type: floating point `1.0`, expected u64"},
      {R"([{"kind":"trash","path":"/a","bytes":"1"}])", "invalid type: string \"1\", expected u64"},
      {R"([{"kind":"trash","path":5,"bytes":1}])", "invalid type: integer `5`, expected a string"},
      {R"([["mkdir"]])", "invalid length 0, expected struct variant ActionDto::Mkdir with 1 element"},
      {R"([["trash","/a"]])", "invalid length 1, expected struct variant ActionDto::Trash with 2 elements"},
      {R"([["move"]])", "invalid length 0, expected struct variant ActionDto::Move with 2 elements"},
      {R"([["rename","/a"]])", "invalid length 1, expected struct variant ActionDto::Rename with 2 elements"},
      {R"([["mkdir","/a","/b"]])", "invalid length 2, expected 1 element in sequence"},
      {R"([["move","/a","/b","/c","/d"]])", "invalid length 4, expected 2 elements in sequence"},
      // A repeated key in one element does not taint the next.
      {R"([{"kind":"mkdir","path":"/a"},{"kind":"mkdir","path":"/a","path":"/b"}])", "duplicate field `path`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.actions);
    ASSERT_FALSE(r.has_value()) << c.actions;
    EXPECT_EQ(r.error(), prefix + c.reason) << c.actions;
  }
  // Repeats are judged within one object, so two elements with the same keys, and even the same
  // path, are fine.
  EXPECT_TRUE(read(R"([{"kind":"mkdir","path":"/a"},{"kind":"mkdir","path":"/a"}])").has_value());
}
