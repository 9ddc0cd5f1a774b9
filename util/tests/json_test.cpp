/*
 * Feeds generated and hand-written texts to util::parse_untrusted_json and checks both outcomes: a
 * usable value, or an exact error string. Two helpers build texts of a chosen nesting depth, so
 * cases sit at the bound, one past it and far beyond it. Messages are compared in full, so
 * rewording one means editing these tests.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost 1 is needed because a key must have a value: depth 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  return s + std::string(depth, '}');
}

}  // namespace

TEST(UntrustedJson, NestingUpToTheBoundIsRead) {
  for (const std::string& text :
       {nested_arrays(util::kUntrustedJsonDepth), nested_objects(util::kUntrustedJsonDepth)}) {
    auto v = util::parse_untrusted_json(text);
    ASSERT_TRUE(v.has_value()) << v.error();
    const util::json copy = *v;  // copies recurse once per level
    EXPECT_EQ(copy, *v);
  }
  auto plain = util::parse_untrusted_json(R"( {"x":[1,{"y":null}],"x":2} )");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)["x"], 2);
}

TEST(UntrustedJson, DeeperNestingIsRefusedWithoutBuildingIt) {
  // The number is spelled out, so this text must change together with kUntrustedJsonDepth.
  const std::string refused = "JSON nested deeper than 128 levels";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"one array too many", nested_arrays(util::kUntrustedJsonDepth + 1)},
      {"one object too many", nested_objects(util::kUntrustedJsonDepth + 1)},
      // About the depth that overflowed an 8 MiB stack when copied.
      {"a megabyte of brackets", nested_arrays(500'000)},
      {"deep and unterminated", std::string(200'000, '[')},
      {"deep inside a valid prefix", R"({"ok":1,"args":)" + nested_objects(100'000) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = util::parse_untrusted_json(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), refused);
  }
  // An explicit second argument sets the bound, and the bound is inclusive: with 2, three levels
  // fail and two pass.
  auto smaller = util::parse_untrusted_json(nested_arrays(3), 2);
  ASSERT_FALSE(smaller.has_value());
  EXPECT_EQ(smaller.error(), "JSON nested deeper than 2 levels");
  EXPECT_TRUE(util::parse_untrusted_json(nested_arrays(2), 2).has_value());
}

TEST(UntrustedJson, InvalidTextNamesTheByte) {
  // Byte positions count from 1, and input that ends too early is reported one past its last byte:
  // "{" gives 2. In "[1,]" the unexpected bracket is the fourth byte. Out-of-range numbers carry
  // no position.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "invalid JSON at byte 1"},
      {"{", "invalid JSON at byte 2"},
      {R"({"a":1} x)", "invalid JSON at byte 9"},
      {"[1,]", "invalid JSON at byte 4"},
      {"77e777777", "invalid JSON: number out of range"},
      {R"({"main":{"width":1e340}})", "invalid JSON: number out of range"},
  };
  for (const auto& c : cases) {
    auto v = util::parse_untrusted_json(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}
