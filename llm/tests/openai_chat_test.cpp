/*
 * Checks the chat client from both ends: the exact request bytes it sends and what it makes of
 * answers, good or broken. Tests of pure functions such as parse_chat_answer and split_think_tags
 * pass text straight in, while the others queue scripts on a fake::Server, make the call, then
 * read the recorded requests. Scripts are handed out first in, first out, so they must be queued
 * in the order the requests will come. The number of recorded requests is how most of the Chat
 * tests tell whether a call was repeated without tools.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "fake_llm_server.hpp"
#include "llm/openai.hpp"
#include "llm/strict_json.hpp"
#include "llm/tools.hpp"
#include "llm_test_support.hpp"

using namespace std::chrono_literals;
using llm::ChatMessage;
using llm::json;
using llm::LlmClient;
using llm::LlmConfig;
using llm::LlmError;

namespace {

using llm_test::catalogue_text;
using llm_test::kUnreachable;

// Passes no API key, so the requests carry no Authorization header. Tests that need a key build
// their client another way.
LlmClient client_for(const fake::Server& server, std::string model = "qwen2.5:7b",
                     std::chrono::milliseconds request_timeout = 5s) {
  return llm_test::loopback_client(server.root(), std::move(model), request_timeout);
}

// One message of each role, with three kinds of tool call arguments: an empty object, an object
// whose keys are given out of alphabetical order, and a string holding JSON that breaks off.
// kMessagesText is the wire form of exactly this list, so the two must change together.
std::vector<ChatMessage> conversation() {
  ChatMessage system{"system", "Sen yardımcısın.", {}, {}, {}};
  ChatMessage user{"user", "Büyük dosyalar?", {}, {}, {}};
  ChatMessage assistant{"assistant", "", {}, {}, {}};
  assistant.tool_calls =
      llm::tool_calls_json({{"call_1", "list_volumes", json::object()},
                            {"call_2", "get_children", json{{"volume_id", 1}, {"parent_id", nullptr}}},
                            {"call_3", "search_nodes", json("{\"q\":")}});
  auto tool = ChatMessage::tool_result("call_1", "list_volumes", R"([{"id":1}])");
  return {system, user, assistant, tool};
}

// On the wire the arguments are text: an object is dumped with sorted keys, so volume_id 1 and
// parent_id null become {"parent_id":null,"volume_id":1} inside a string. A string is sent as it
// stands, so the broken {"q": is neither repaired nor quoted a second time.
const std::string kMessagesText =
    R"([{"content":"Sen yardımcısın.","role":"system"},{"content":"Büyük dosyalar?","role":"user"},)"
    R"({"content":"","role":"assistant","tool_calls":[)"
    R"({"function":{"arguments":"{}","name":"list_volumes"},"id":"call_1","type":"function"},)"
    R"({"function":{"arguments":"{\"parent_id\":null,\"volume_id\":1}","name":"get_children"},"id":"call_2","type":"function"},)"
    R"({"function":{"arguments":"{\"q\":","name":"search_nodes"},"id":"call_3","type":"function"}]},)"
    R"({"content":"[{\"id\":1}]","name":"list_volumes","role":"tool","tool_call_id":"call_1"}])";

// The message is pasted in as raw text, not built as a json value, so a test can hand over
// repeated keys and other input that a json value could not hold.
std::string answer(std::string_view message_json) {
  return std::string(R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":)") +
         std::string(message_json) + R"(,"finish_reason":"stop"}]})";
}

}  // namespace

// The second argument of post_chat decides whether the tools are offered. Everything else in the
// two bodies must be the same, down to the byte.
TEST(ChatRequest, BodiesAreWrittenByteForByte) {
  fake::Server server;
  server.then(fake::plain(200, "OK", answer(R"({"role":"assistant","content":"a"})")));
  server.then(fake::plain(200, "OK", answer(R"({"role":"assistant","content":"b"})")));
  auto client = client_for(server, "model-x");
  ASSERT_TRUE(client.post_chat(conversation(), false).has_value());
  ASSERT_TRUE(client.post_chat(conversation(), true).has_value());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"messages":)" + kMessagesText + R"(,"model":"model-x","stream":false})");
  // The tools come from the golden catalogue, one per line, joined with commas. A change to any
  // tool's name, text or key order therefore shows up here.
  EXPECT_EQ(reqs[1].body, R"({"messages":)" + kMessagesText + R"(,"model":"model-x","stream":false,"tools":)" +
                              catalogue_text() + "}");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("Authorization").has_value());
  }
}

// Optional keys are left out when unset, but content is written even when it is empty.
TEST(MessageToOpenai, KeysOnlyWhenSetAndOtherToolCallShapesUnchanged) {
  EXPECT_EQ(util::dump(llm::message_to_openai({"user", "", {}, {}, {}})), R"({"content":"","role":"user"})");
  // A tool_calls value that is not a list goes out unchanged instead of being dropped or refused.
  ChatMessage odd{"assistant", "x", {}, {}, json("not a list")};
  EXPECT_EQ(util::dump(llm::message_to_openai(odd)), R"({"content":"x","role":"assistant","tool_calls":"not a list"})");
  // Only arguments inside a function object are turned into text. The number 1 and the function
  // given as a string pass through, while null arguments become the four-letter text null.
  ChatMessage mixed{
      "assistant", "", {}, {}, json::array({1, json{{"function", "f"}}, json{{"function", {{"arguments", nullptr}}}}})};
  EXPECT_EQ(util::dump(llm::message_to_openai(mixed)),
            R"({"content":"","role":"assistant","tool_calls":[1,{"function":"f"},{"function":{"arguments":"null"}}]})");
}

// Thinking comes from the first of reasoning_content, reasoning and the tags in the content that
// is not blank. The tags are cut from the content whichever source wins. A field is taken with its
// spaces ("rc " stays "rc "), while text between tags is trimmed. A tag that is never closed
// leaves the content untouched, outer spaces included.
TEST(ChatAnswer, ContentThinkingAndToolCalls) {
  struct Case {
    std::string message;
    std::string content;
    std::optional<std::string> thinking;
  } cases[] = {
      {R"({"role":"assistant","content":"<think> plan </think>\n\nHello"})", "Hello", "plan"},
      {R"({"role":"assistant","content":"Intro <THINKING>x</THINKING> outro"})", "Intro\noutro", "x"},
      {R"({"role":"assistant","content":"  <think>open only "})", "  <think>open only ", std::nullopt},
      {R"({"role":"assistant","content":"<think></think>Hi"})", "Hi", std::nullopt},
      {R"({"role":"assistant","content":"<think>t</think>Hi","reasoning":"r","reasoning_content":"rc "})", "Hi", "rc "},
      {R"({"role":"assistant","content":"<think>t</think>Hi","reasoning":" r","reasoning_content":"  "})", "Hi", " r"},
      {R"({"role":"assistant","content":"<think>t</think>Hi","reasoning":null,"reasoning_content":"\n"})", "Hi", "t"},
      {R"({"role":"assistant","content":null})", "", std::nullopt},
      {R"({"role":"assistant"})", "", std::nullopt},
      // Several servers write null for "no tool calls".
      {R"({"role":"assistant","content":"Merhaba","tool_calls":null})", "Merhaba", std::nullopt},
  };
  for (const auto& c : cases) {
    auto turn = llm::parse_chat_answer(answer(c.message));
    ASSERT_TRUE(turn.has_value()) << c.message << " " << turn.error().text();
    EXPECT_EQ(turn->content, c.content) << c.message;
    EXPECT_EQ(turn->thinking, c.thinking) << c.message;
    EXPECT_TRUE(turn->tool_calls.empty());
  }
}

// Only a missing id is made up, from the position counted from 0 and the name: the third call
// becomes call_2_get_children. An id that is present but empty is kept, as is an empty name.
TEST(ChatAnswer, ToolCallsKeepOrderAndGetIdsByPosition) {
  auto turn = llm::parse_chat_answer(answer(R"({"role":"assistant","content":"","tool_calls":[
      {"id":"c0","type":"function","function":{"name":"list_volumes","arguments":"{}"}},
      {"id":"","function":{"name":"","arguments":"{\"volume_id\":3}"}},
      {"function":{"name":"get_children","arguments":"{broken"}},
      {"function":{"name":"x"}},
      {"function":{"name":"y","arguments":{"a":1}}},
      {"function":{"name":"z","arguments":7}}]})"));
  ASSERT_TRUE(turn.has_value()) << turn.error().text();
  const auto& calls = turn->tool_calls;
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].id, "c0");
  EXPECT_EQ(calls[0].arguments, json::object());
  EXPECT_EQ(calls[1].id, "");
  EXPECT_EQ(calls[1].name, "");
  EXPECT_EQ(calls[1].arguments, (json{{"volume_id", 3}}));
  EXPECT_EQ(calls[2].id, "call_2_get_children");
  // Argument text that does not parse is kept as a string, so the caller can still see what the
  // model wrote.
  EXPECT_EQ(calls[2].arguments, json("{broken"));
  EXPECT_EQ(calls[3].id, "call_3_x");
  // Missing arguments give null, not an empty object, which keeps them apart from the {} of the
  // first call.
  EXPECT_TRUE(calls[3].arguments.is_null());
  // Arguments sent as a JSON value instead of text are taken as they are, whether an object or,
  // below, a bare number.
  EXPECT_EQ(calls[4].arguments, (json{{"a", 1}}));
  EXPECT_EQ(calls[5].arguments, json(7));
}

// An answer may ask for any number of calls: the first ones are kept in order, the rest only counted
// (not built, not checked). Lists that are not the calls of a choice's message keep every element.
TEST(ChatAnswer, OnlyTheFirstToolCallsAreKeptAndTheRestCounted) {
  // Writes n calls with the ids c0, c1 and so on, so that both the number kept and their order can
  // be checked. The doubled braces are fmt's escape for single ones.
  auto calls = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += (i ? "," : "") + fmt::format(R"({{"id":"c{}","function":{{"name":"list_jobs","arguments":"{{}}"}}}})", i);
    return out;
  };
  struct Case {
    std::size_t n;
    std::size_t kept;
  };
  // Covers none, exactly the limit, one above it and far above it. At the limit the count left out
  // must be 0, and one above it must be 1.
  for (const Case c :
       {Case{0, 0}, Case{llm::kMaxToolCallsKept, llm::kMaxToolCallsKept},
        Case{llm::kMaxToolCallsKept + 1, llm::kMaxToolCallsKept}, Case{50'000, llm::kMaxToolCallsKept}}) {
    SCOPED_TRACE(c.n);
    auto turn = llm::parse_chat_answer(answer(R"({"role":"assistant","tool_calls":[)" + calls(c.n) + "]}"));
    ASSERT_TRUE(turn.has_value()) << turn.error().text();
    ASSERT_EQ(turn->tool_calls.size(), c.kept);
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(turn->tool_calls[i].id, "c" + std::to_string(i));
    EXPECT_EQ(turn->tool_calls_left_out, c.n - c.kept);
  }
  // A call past the kept ones is not read at all, however it looks; nesting is still bounded there.
  const std::string kept = calls(llm::kMaxToolCallsKept);
  // Each of the four extra elements would fail to decode as a call, so success shows they were not
  // looked at. The nested array counts once, not once per level.
  auto odd = llm::parse_chat_answer(
      answer(R"({"role":"assistant","tool_calls":[)" + kept + R"(,{"id":1},[[["deep"]]],"text",null]})"));
  ASSERT_TRUE(odd.has_value()) << odd.error().text();
  EXPECT_EQ(odd->tool_calls_left_out, 4u);
  // The root, choices, the choice, the message and tool_calls are already open, so this many more
  // brackets go past the limit. They are closed again below, which leaves depth as the only reason
  // to fail.
  const std::string deep(llm::kMaxJsonDepth, '[');
  EXPECT_FALSE(llm::parse_chat_answer(answer(R"({"role":"assistant","tool_calls":[)" + kept + "," + deep +
                                             std::string(llm::kMaxJsonDepth, ']') + "]}")));
  // Arrays inside a kept call's arguments are whole.
  json args = json::array();
  // The cap is tied to the path of the call list, so an array deeper in the same answer keeps all
  // 100 elements.
  for (int i = 0; i < 100; ++i) args.push_back(i);
  auto whole = llm::parse_chat_answer(
      answer(R"({"role":"assistant","tool_calls":[{"function":{"name":"propose_draft","arguments":)" +
             json{{"actions", args}}.dump() + "}}]}"));
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(whole->tool_calls.at(0).arguments["actions"].size(), 100u);
}

// A key is one place of the answer, also when it holds a slash or a tilde: a list under the literal key
// "message/tool_calls" is neither kept nor counted with the message's own calls, and a key repeated in
// an object reached through such a key is not a repeat in the message. Read over loopback.
TEST(ChatAnswer, KeysHoldingASlashAreTheirOwnPlaces) {
  // The ids start with the tool's name, so a kept call shows which list it came from: list_jobs0
  // is from the message, list_volumes0 from the list beside it.
  auto calls = [](std::size_t n, std::string_view name) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
      out += (i ? "," : "") +
             fmt::format(R"({{"id":"{}{}","function":{{"name":"{}","arguments":"{{}}"}}}})", name, i, name);
    return out + "]";
  };
  const std::string real = R"({"role":"assistant","tool_calls":)" + calls(3, "list_jobs") + "}";
  const std::string many = calls(40, "list_volumes");
  struct Case {
    const char* name;
    std::string body;
  };
  // Joined without escaping, the key message/tool_calls in the first choice would have the same
  // path as the message's own list, /choices/0/message/tool_calls. Escaped, it is
  // /choices/0/message~1tool_calls. A key that already holds ~1 turns into ~01 and so stays apart
  // from both. The lists are tried before and after the message because the order of reading could
  // hide a mix-up.
  const Case cases[] = {
      {"a list beside the message under the key message/tool_calls",
       R"({"choices":[{"message/tool_calls":)" + many + R"(,"message":)" + real + "}]}"},
      {"the same after the message", R"({"choices":[{"message":)" + real + R"(,"message/tool_calls":)" + many + "}]}"},
      {"a list at the top under the key choices/0/message/tool_calls",
       R"({"choices/0/message/tool_calls":)" + many + R"(,"choices":[{"message":)" + real + "}]}"},
      {"a key written with the escape of a slash",
       R"({"choices":[{"message~1tool_calls":)" + many + R"(,"message":)" + real + "}]}"},
      {"a repeated key under the top key choices/0/message",
       R"({"choices/0/message":{"role":"a","role":"b"},"choices":[{"message":)" + real + "}]}"},
      {"a repeated key under the key message/tool_calls/0",
       R"({"choices":[{"message":)" + real + R"(,"message/tool_calls/0":{"id":1,"id":2}}]})"},
  };
  fake::Server server;
  for (const auto& c : cases) server.then(fake::plain(200, "OK", c.body));
  auto client = client_for(server);
  // Must walk the cases in the same order as the loop that queued their answers, since each
  // request takes the next script.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turn = client.post_chat(conversation(), true);
    ASSERT_TRUE(turn.has_value()) << turn.error().text();
    ASSERT_EQ(turn->tool_calls.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(turn->tool_calls[i].id, "list_jobs" + std::to_string(i));
    // Had the 40 calls of the other list been counted under the message's path, this would not be
    // 0.
    EXPECT_EQ(turn->tool_calls_left_out, 0u);
  }
  // The message's own list is still capped and counted when a list under such a key sits beside it.
  auto capped =
      llm::parse_chat_answer(R"({"choices":[{"message/tool_calls":)" + calls(3, "x") +
                             R"(,"message":{"role":"assistant","tool_calls":)" + calls(50, "list_jobs") + "}}]}");
  ASSERT_TRUE(capped.has_value()) << capped.error().text();
  EXPECT_EQ(capped->tool_calls.size(), llm::kMaxToolCallsKept);
  // The three calls named x must not enter this number: it is worked out from the message's 50
  // alone.
  EXPECT_EQ(capped->tool_calls_left_out, 50 - llm::kMaxToolCallsKept);
  EXPECT_EQ(llm::pointer_segment("a/b~c"), "a~1b~0c");
}

// Missing and empty choices share one text without the decode prefix, while null is a type error.
// Errors name the record they were found in. A later choice is decoded too: a null message in the
// second one fails the answer although the first is complete. Bytes are counted from 1, so "not
// json" fails at byte 2, where the o breaks the literal null.
TEST(ChatAnswer, StrictDecodingErrors) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"object":"x"})", "chat: empty choices"},
      {R"({"choices":[]})", "chat: empty choices"},
      {R"({"choices":null})",
       "decode chat: invalid type: null, expected a sequence for field `choices` in struct ChatCompletionsResponse"},
      {R"({"choices":[{"index":0}]})", "decode chat: missing field `message` in struct ChatChoice"},
      {answer(R"({"content":"x"})"), "decode chat: missing field `role` in struct WireMessage"},
      {answer(R"({"role":"assistant","tool_calls":[{"id":"a"}]})"),
       "decode chat: missing field `function` in struct WireToolCall"},
      {answer(R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}"}}]})"),
       "decode chat: missing field `name` in struct WireFunction"},
      {answer(R"({"role":"assistant","content":1})"),
       "decode chat: invalid type: integer, expected a string for field `content` in struct WireMessage"},
      {answer(R"({"role":"assistant","content":"a","content":"b"})"),
       "decode chat: duplicate field `content` in struct WireMessage"},
      {answer(R"({"role":"assistant","tool_calls":[{"function":{"name":"a","name":"b"}}]})"),
       "decode chat: duplicate field `name` in struct WireFunction"},
      {R"({"choices":[{"message":{"role":"assistant"}},{"message":null}]})",
       "decode chat: invalid type: null, expected struct WireMessage"},
      {"not json", "decode chat: invalid JSON at byte 2"},
  };
  for (const auto& c : cases) {
    auto turn = llm::parse_chat_answer(c.body);
    ASSERT_FALSE(turn.has_value()) << c.body;
    EXPECT_EQ(turn.error(), LlmError::http(c.error));
  }
  // Keys the reader does not know may repeat and carry anything.
  auto ok = llm::parse_chat_answer(
      R"({"usage":1,"usage":{"x":null},"choices":[{"message":{"role":"assistant","content":"ok","extra":[1],"extra":2}}]})");
  // StrictDoc notes the repeats of usage and extra, but RecordReader::find refuses a repeat only
  // for the key it is asked for. A repeated content fails in the table above because that key is
  // read.
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->content, "ok");
}

// At most one pair is taken out, and the text on either side is trimmed and joined with a newline.
// A closed think pair wins over an earlier thinking pair, and an unclosed think falls back to a
// thinking pair. Without a usable pair the text comes back as it was, trailing spaces included.
// The last row mixes letter case around İ, whose Unicode lower case has a different byte length,
// so offsets taken from such a lowered copy would not fit the original.
TEST(SplitThinkTags, Table) {
  struct Case {
    std::string in, content;
    std::optional<std::string> thinking;
  } cases[] = {
      {"no tags  ", "no tags  ", std::nullopt},
      {"<thinking>early</thinking> mid <think>late</think> end", "<thinking>early</thinking> mid\nend", "late"},
      {"<think>a</think>x<think>b</think>", "x<think>b</think>", "a"},
      {"<think>unclosed <thinking>t</thinking> tail", "<think>unclosed\ntail", "t"},
      {"before\n<think>\n</think>", "before", std::nullopt},
      {"<ThInK>İ</tHiNk>", "", "İ"},
  };
  for (const auto& c : cases) {
    auto [content, thinking] = llm::split_think_tags(c.in);
    EXPECT_EQ(content, c.content) << c.in;
    EXPECT_EQ(thinking, c.thinking) << c.in;
  }
}

TEST(TruncateErrBody, OneLineOfAtMost240BytesOnACharacterBoundary) {
  // Only the newline becomes a space; the carriage return stays.
  EXPECT_EQ(llm::truncate_err_body("a\nb\r\nc"), "a b\r c");
  // Exactly 240 bytes is still within the limit, so no ellipsis is added.
  const std::string exact(240, 'x');
  EXPECT_EQ(llm::truncate_err_body(exact), exact);
  // Bytes 240 and 241 (from 1) hold one two-byte character.
  const std::string text = std::string(239, 'a') + "ş" + std::string(59, 'b');
  // Holds only if ş takes two bytes: 239 + 2 + 59. Cutting at byte 240 would split it, so the cut
  // moves back to 239.
  ASSERT_EQ(text.size(), 300u);
  EXPECT_EQ(llm::truncate_err_body(text), std::string(239, 'a') + "…");
  // The spaces made from newlines are not trimmed, and the ellipsis comes on top of the 240 bytes.
  EXPECT_EQ(llm::truncate_err_body(std::string(241, '\n')), std::string(240, ' ') + "…");
}

// The decision rests on the text, not on the kind: connection and transport errors qualify as well
// as HTTP ones. The unreachable text and a cancelled call must not match, or the chat would send a
// second request in vain.
TEST(RetryWithoutTools, LooksForItsWordsInAnyVariantIgnoringCase) {
  struct Case {
    LlmError error;
    bool retry;
  } cases[] = {
      {LlmError::http("chat HTTP 400 Bad Request: model does not support TOOLS"), true},
      {LlmError::http("chat HTTP 404 Not Found: "), true},
      {LlmError::connection("Function calling off"), true},
      {LlmError::transport("Not Found"), true},
      {LlmError::http("chat HTTP 500 Internal Server Error: boom"), false},
      {LlmError::connection(kUnreachable), false},
      {LlmError::cancelled(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::should_retry_chat_without_tools(c.error), c.retry) << c.error.text();
}

// Goes through the error kinds one by one. The client supplies the model name and the URL that the
// missing-model text quotes; the server only lends its address.
TEST(MapChatHttpError, MissingModelAndShortening) {
  fake::Server server;
  auto client = client_for(server, "llama-x");
  const std::string url = server.root() + "/chat/completions";
  const std::string long_body(300, 'z');

  // The raw part is shortened as a whole, so its status prefix uses up some of the 240 bytes.
  auto missing = llm::map_chat_http_error(LlmError::http("chat HTTP 404 Not Found: " + long_body), client);
  EXPECT_EQ(missing,
            LlmError::http("LLM 404 — model `llama-x` bu endpointte yok veya hesapta Public API kapalı. "
                           "Ayarlar → modeli değiştir / Bağlantıyı test et. URL: " +
                           url + ". (Ham: " + llm::truncate_err_body("chat HTTP 404 Not Found: " + long_body) + ")"));
  // The words are matched in any letter case and in a connection error too, and the result then
  // changes kind to Http.
  EXPECT_EQ(llm::map_chat_http_error(LlmError::connection("model NOT FOUND"), client).kind(), LlmError::Kind::Http);
  // HTTP and transport errors are put on one line and cut; a connection error keeps its newline
  // and full length, and a cancelled one passes through.
  EXPECT_EQ(llm::map_chat_http_error(LlmError::http("a\n" + long_body), client),
            LlmError::http(llm::truncate_err_body("a\n" + long_body)));
  EXPECT_EQ(llm::map_chat_http_error(LlmError::transport("t\nx"), client), LlmError::transport("t x"));
  EXPECT_EQ(llm::map_chat_http_error(LlmError::connection("c\n" + long_body), client),
            LlmError::connection("c\n" + long_body));
  EXPECT_EQ(llm::map_chat_http_error(LlmError::cancelled(), client), LlmError::cancelled());
}

// The first request offers the tools, the 400 names them, and the second request is the same chat
// with the tools key gone.
TEST(Chat, ABadRequestNamingToolsIsRepeatedOnceWithoutThem) {
  fake::Server server;
  server.then(fake::plain(400, "Bad Request", R"({"error":{"message":"this model does not support tools"}})"));
  server.then(fake::plain(200, "OK", answer(R"({"role":"assistant","content":"Merhaba"})")));
  auto turn = client_for(server).chat({{"user", "selam", {}, {}, {}}});
  ASSERT_TRUE(turn.has_value()) << turn.error().text();
  EXPECT_EQ(turn->content, "Merhaba");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(R"("tools":[)"), std::string::npos);
  EXPECT_EQ(reqs[1].body, R"({"messages":[{"content":"selam","role":"user"}],"model":"qwen2.5:7b","stream":false})");
}

TEST(Chat, TwoNotFoundAnswersGiveTheMissingModelText) {
  fake::Server server;
  // The dots push the text past 240 bytes, so the shortening is exercised as well.
  const std::string body = R"({"error":"model \"qwen9\" not found, try pulling it first"})" + std::string(300, '.');
  server.then(fake::plain(404, "Not Found", body));
  server.then(fake::plain(404, "Not Found", body));
  auto client = client_for(server, "qwen9");
  auto turn = client.chat({{"user", "x", {}, {}, {}}});
  ASSERT_FALSE(turn.has_value());
  const std::string raw = llm::truncate_err_body("chat HTTP 404 Not Found: " + body);
  // Everything before the cut is ASCII, so it falls at exactly 240 bytes and only the ellipsis
  // adds to that.
  EXPECT_EQ(raw.size(), 240u + std::string("…").size());
  EXPECT_EQ(turn.error(),
            LlmError::http("LLM 404 — model `qwen9` bu endpointte yok veya hesapta Public API kapalı. Ayarlar → modeli "
                           "değiştir / Bağlantıyı test et. URL: " +
                           server.root() + "/chat/completions. (Ham: " + raw + ")"));
  // The 404 also sets off the repeat, so two requests are expected even though the second fails in
  // the same way.
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(R"("tools":)"), std::string::npos);
  EXPECT_EQ(reqs[1].body.find(R"("tools":)"), std::string::npos);
}

// Shows the split of work between the two calls: post_chat returns the whole body with its
// newline, while chat puts the same error on one line and cuts it.
TEST(Chat, OtherFailuresAreNotRepeatedAndAreShortened) {
  fake::Server server;
  const std::string body = "internal\nerror " + std::string(400, 'e');
  server.then(fake::plain(500, "Internal Server Error", body, "text/plain"));
  auto client = client_for(server);
  auto plain = client.post_chat({{"user", "x", {}, {}, {}}}, true);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), LlmError::http("chat HTTP 500 Internal Server Error: " + body));

  // Each call uses up one script, so the same answer is queued again for chat.
  server.then(fake::plain(500, "Internal Server Error", body, "text/plain"));
  auto turn = client.chat({{"user", "x", {}, {}, {}}});
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), LlmError::http(llm::truncate_err_body("chat HTTP 500 Internal Server Error: " + body)));
  EXPECT_EQ(server.requests().size(), 2u);  // one per call
}

// The port was released before the call, so the connection fails instead of waiting for a
// time-out.
TEST(Chat, UnreachablePortIsNotRepeated) {
  auto client = llm_test::loopback_client(llm_test::unreachable_root());
  auto turn = client.chat({{"user", "x", {}, {}, {}}});
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), LlmError::connection(kUnreachable));
}

// The server reads the request and then stays silent until the client closes. The one-second limit
// keeps the test short, and running into it gives the same text as a port nobody listens on.
TEST(Chat, AServerThatNeverAnswersIsUnreachableAfterOneRequest) {
  fake::Server server;
  server.then({fake::stall()});
  auto turn = client_for(server, "m", 1s).chat({{"user", "x", {}, {}, {}}});
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), LlmError::connection(kUnreachable));
  EXPECT_EQ(server.requests().size(), 1u);
}

// The status is 200 and the failure shows only in decoding. Its text holds none of the words that
// call for a repeat, so one request is expected.
TEST(Chat, AnAnswerWithoutChoicesIsAnErrorAfterTheChat) {
  fake::Server server;
  server.then(fake::plain(200, "OK", R"({"choices":[]})"));
  auto turn = client_for(server).chat({{"user", "x", {}, {}, {}}});
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), LlmError::http("chat: empty choices"));
  EXPECT_EQ(server.requests().size(), 1u);
}

// A carriage return and newline inside a header value would begin a header line of their own. The
// key is refused before anything is sent, so the server must have recorded no request.
TEST(Chat, KeyWithControlCharactersIsRefusedBeforeSending) {
  fake::Server server;
  util::HttpOptions o;
  auto client = *LlmClient::create(LlmConfig{server.root(), "sk-1\r\nX-Injected: yes", "m"}, o);
  auto turn = client.post_chat({{"user", "x", {}, {}, {}}}, false);
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), LlmError::connection("LLM bağlantı hatası: header Authorization holds a control character"));
  EXPECT_TRUE(server.requests().empty());
}

// Blanks around the key are removed before the header is made. The trailing tab is a control
// character too, yet it is trimmed away rather than refused, unlike one in the middle of the key.
TEST(ChatRequest, CarriesTheTrimmedKeyAsBearer) {
  fake::Server server;
  server.then(fake::plain(200, "OK", answer(R"({"role":"assistant","content":"a"})")));
  auto client = llm_test::loopback_client(server.root(), "m", 5s, "  sk-chat \t");
  ASSERT_TRUE(client.post_chat(conversation(), true).has_value());
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-chat");
}
