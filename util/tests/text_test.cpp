/*
 * Checks the text and JSON helpers against exact strings, twice with a Turkish locale requested to
 * show that results don't depend on it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

#include "util/json.hpp"
#include "util/text.hpp"

TEST(IoErrorText, StaysEnglishUnderAnotherLocale) {
  // setlocale acts on the whole process, hence the reset at the end. Where this locale isn't
  // installed the call changes nothing and the check runs under the previous one.
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  EXPECT_EQ(util::io_error_text(EACCES), "Permission denied (os error 13)");
  std::setlocale(LC_ALL, "C");
}

TEST(JsonText, FloatsAndCompactUtf8) {
  EXPECT_EQ(util::float_text(1.0f / 3.0f * 100.0f), "33.333336");
  // util::json sorts its keys, so "name" comes out before "pct"; ordered_json below keeps
  // insertion order.
  util::json j = {{"pct", util::float_for_json(1.0f / 3.0f * 100.0f)}, {"name", "ğüşİ"}};
  EXPECT_EQ(util::dump(j), R"({"name":"ğüşİ","pct":33.333336})");
  // A lone 0xFF can't occur in UTF-8, so the dump carries U+FFFD in its place.
  util::ordered_json o = {{"z", 1}, {"a", std::string("\xff")}};
  EXPECT_EQ(util::dump(o), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

TEST(TrimWhiteSpace, UnicodeSpacesOnBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  abc \t\n", "abc"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // NBSP ... IDEOGRAPHIC SPACE
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // ZERO WIDTH SPACE is not White_Space
      {"", ""},
      {" \xE2\x80\xA8 ", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::trim_ws(c.in), c.out) << c.in;
}

TEST(AsciiFold, IgnoresLocale) {
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  EXPECT_EQ(util::ascii_lower("ILIK.DS_Store"), "ilik.ds_store");
  EXPECT_TRUE(util::ascii_iequals("Thumbs.DB", "thumbs.db"));
  std::setlocale(LC_ALL, "C");
}
