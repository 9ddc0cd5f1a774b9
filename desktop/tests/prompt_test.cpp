// The system prompt and the framing of a user's message with the UI context.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/assistant/prompt.hpp"

using namespace desktop::assistant;
using util::json;

// Pins the prompt by size, line breaks, both ends and character count, so an edit to the text has
// to update these numbers too. There are 65 line breaks for 66 lines, as the last one ends without
// a break.
TEST(SystemPrompt, IsTheFixedText) {
  EXPECT_EQ(kSystemPrompt.size(), 6950u);
  EXPECT_EQ(std::count(kSystemPrompt.begin(), kSystemPrompt.end(), '\n'), 65);
  EXPECT_TRUE(kSystemPrompt.starts_with("You are Varnholme, a local disk organize assistant for macOS.\n"));
  EXPECT_TRUE(kSystemPrompt.ends_with("- Never decorate headings with emoji."));
  std::size_t chars = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so each character counts once; 536 of the 6950
  // bytes are such bytes.
  for (unsigned char c : kSystemPrompt) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 6414u);
}

TEST(QuotedText, EscapesLikeTheDebugForm) {
  EXPECT_EQ(quoted_text("a\"b\\c"), R"("a\"b\\c")");
  // The explicit length keeps the NUL, where a plain C string would end. Control characters
  // without a short form become unpadded hex in braces.
  EXPECT_EQ(quoted_text(std::string("\n\r\t\0\x01\x7f", 6)), R"("\n\r\t\0\u{1}\u{7f}")");
  EXPECT_EQ(quoted_text("Belgeler ğüş"), "\"Belgeler ğüş\"");
}

TEST(FrameUserMessage, AddsTheOpenIndexBlockOnlyForAnOpenIndexWithAVolume) {
  // Keys are given as b, a but framed as a, b: the JSON object sorts them.
  const json state = {{"b", 1}, {"a", "ü"}};
  const std::string head = "[UI context]\n{\"a\":\"ü\",\"b\":1}\n[/UI context]\n";
  UiSnapshot s;
  EXPECT_EQ(frame_user_message(s, state, "selam"), head + "selam");
  s.has_index = true;
  EXPECT_EQ(frame_user_message(s, state, "selam"), head + "selam");  // no volume id

  s.volume_id = 3;
  // Only the number of rows reaches the text, so empty ones will do.
  s.visible_rows.resize(2);
  EXPECT_EQ(frame_user_message(s, state, "selam"),
            head +
                "\n[OPEN INDEX — GROUND TRUTH]\nThe user has an open scan index. volume_id=Some(3) path=None "
                "breadcrumb=[] visible_row_count=2.\nUse ui.visible_rows sizes/names as facts; call get_children to "
                "verify or go deeper. Do NOT ask whether the index is open. Do NOT invent folder lists.\n[/OPEN "
                "INDEX]\nselam");

  s.volume_path = "/home/u/\"q\"";
  s.breadcrumb = {"Müzik", "ğ"};
  const std::string framed = frame_user_message(s, state, "x");
  EXPECT_NE(framed.find(R"(path=Some("/home/u/\"q\"") breadcrumb=["Müzik", "ğ"] visible_row_count=2.)"),
            std::string::npos);
}
