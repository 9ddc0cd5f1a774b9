/*
 * Checks how a chat answer sent as server-sent events becomes one assistant turn plus a series of
 * progress events. Most tests build a body from data lines and feed it to read_chat_sse from
 * memory, which gives exact control over where reads are cut; the others go through
 * post_chat_streamed and a fake server to cover the request, time-outs and broken connections.
 * Both ways end in a Run, which holds the turn or error beside the events seen on the way.
 * Progress events carry the raw text so far, while the finished turn has think blocks taken out
 * and tool-call fragments joined, so the two are compared separately.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "fake_llm_server.hpp"
#include "llm/openai.hpp"
#include "llm/stream.hpp"
#include "llm_test_support.hpp"

using namespace std::chrono_literals;
using llm::ChatLoopEvent;
using llm::json;
using llm::LlmClient;
using llm::LlmConfig;
using llm::LlmError;

namespace {

using llm_test::kUnreachable;

// A body held in memory and handed out in the given pieces.
class Pieces final : public llm::ByteSource {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Returns 0 only at the end of the body when cap is above zero. The loop therefore steps over
  // used-up and empty pieces first, since a 0 for an empty piece would look like the end.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t cap) override {
    while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
    if (index_ == pieces_.size()) return 0;
    // A read never crosses from one piece into the next, so the cuts a test chooses reach the
    // reader. With pieces "abc" and "de" and a cap of 2, the reads give "ab", "c", "de" and then
    // 0.
    const std::size_t n = std::min(cap, pieces_[index_].size() - offset_);
    std::memcpy(buf, pieces_[index_].data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t index_ = 0, offset_ = 0;
};

// The events are kept beside the turn even when it is an error, so a test can check what had been
// shown before the stream broke.
struct Run {
  std::expected<llm::AssistantTurn, LlmError> turn;
  std::vector<ChatLoopEvent> events;
};

Run read_pieces(std::vector<std::string> pieces) {
  Pieces src(std::move(pieces));
  std::vector<ChatLoopEvent> events;
  auto turn = llm::read_chat_sse(src, [&](ChatLoopEvent e) { events.push_back(std::move(e)); });
  return {std::move(turn), std::move(events)};
}

Run read_text(const std::string& body) { return read_pieces({body}); }

// The blank line after the payload ends the event as servers send it. kRichStream mostly leaves it
// out, and the reader works line by line in both cases.
std::string data_line(std::string_view json_text) { return "data: " + std::string(json_text) + "\n\n"; }

// The text goes through the JSON writer, so quotes, line breaks or non-ASCII letters in it cannot
// break the line.
std::string content_chunk(std::string_view text) {
  json chunk = json::object();
  chunk["choices"] = json::array({json{{"index", 0}, {"delta", json{{"content", text}}}}});
  return data_line(util::dump(chunk));
}

// An expected event holds the whole text up to that moment, not the part that was added: "a"
// followed by "b" gives text("a") and then text("ab").
ChatLoopEvent text(std::string t) { return ChatLoopEvent::text_so_far(std::move(t)); }
ChatLoopEvent thinking(std::string t) { return ChatLoopEvent::thinking_so_far(std::move(t)); }

// The default of 5 seconds keeps a hanging test short; the stall tests pass less, because they
// wait for the time-out to run out.
LlmClient client_for(const fake::Server& server, std::chrono::milliseconds request_timeout = 5s) {
  return llm_test::loopback_client(server.root(), "qwen2.5:7b", request_timeout);
}

// The network counterpart of read_pieces: it sends one fixed user message and takes the next
// answer the server has queued. with_tools decides whether the tool catalogue goes into the
// request.
Run stream_via(const LlmClient& client, bool with_tools = true) {
  std::vector<ChatLoopEvent> events;
  auto turn = client.post_chat_streamed(
      {{"user", "merhaba", {}, {}, {}}}, [&](ChatLoopEvent e) { events.push_back(std::move(e)); }, with_tools);
  return {std::move(turn), std::move(events)};
}

// A stream with most features at once: comments, CRLF lines, reasoning, text with a think block,
// tool-call fragments and data after the end marker.
const std::string kRichStream =
    ": keep-alive comment\n"
    "event: message\r\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\r\n\r\n"
    "data:{\"choices\":[{\"delta\":{\"reasoning_content\":\"düşün\"}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"<think>plan</think>\"}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Merhaba ğ\"}}]}\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_x\",\"type\":\"function\",\"function\":{"
    "\"name\":\"get_children\",\"arguments\":\"{\\\"volume_\"}}]}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\"id\\\":1}\"}}]}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"list_volumes\"}}]}}]}\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"total_tokens\":9}}\n"
    "data: [DONE]\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"after the end\"}}]}\n";

// A failed ASSERT here leaves only this helper and not the test that called it, so callers in
// loops set a SCOPED_TRACE to tell which round failed.
void expect_rich_result(const Run& run) {
  ASSERT_TRUE(run.turn.has_value()) << run.turn.error().text();
  // The think block is gone from the content, and the text after [DONE] never got in.
  EXPECT_EQ(run.turn->content, "Merhaba ğ");
  // The reasoning field wins over the think block: "plan" from the tags is not added to it.
  EXPECT_EQ(run.turn->thinking, "düşün");
  ASSERT_EQ(run.turn->tool_calls.size(), 2u);
  // Calls are ordered by index and not by arrival, so index 0 comes first although it was sent
  // last. It had no id, so one is made from its index and name.
  EXPECT_EQ(run.turn->tool_calls[0].id, "call_0_list_volumes");
  EXPECT_EQ(run.turn->tool_calls[0].name, "list_volumes");
  // A call that never got arguments holds an empty JSON string, not an empty object.
  EXPECT_EQ(run.turn->tool_calls[0].arguments, json(""));
  EXPECT_EQ(run.turn->tool_calls[1].id, "call_x");
  // The two fragments {"volume_ and id":1} are joined before parsing; neither is valid JSON alone.
  EXPECT_EQ(run.turn->tool_calls[1].arguments, (json{{"volume_id", 1}}));
  // The last two entries are the closing events, one for the text and one for the reasoning, sent
  // at the end even when nothing has changed since. The opening delta with empty content sends no
  // event.
  const std::vector<ChatLoopEvent> events = {thinking("düşün"), text("<think>plan</think>"),
                                             text("<think>plan</think>Merhaba ğ"), text("<think>plan</think>Merhaba ğ"),
                                             thinking("düşün")};
  EXPECT_EQ(run.events, events);
}

}  // namespace

TEST(StreamRequest, BodyIsWrittenByteForByte) {
  fake::Server server;
  server.then(fake::sse({content_chunk("ok"), "data: [DONE]\n\n"}));
  server.then(fake::sse({content_chunk("ok")}));
  auto client = client_for(server);
  ASSERT_TRUE(stream_via(client, false).turn.has_value());
  ASSERT_TRUE(stream_via(client, true).turn.has_value());
  const std::string catalogue = llm_test::catalogue_text();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The keys stand in alphabetical order, which is why tools, when present, comes after stream.
  // Comparing raw bytes catches a change in order or spacing that a JSON comparison would let
  // pass.
  const std::string head = R"({"messages":[{"content":"merhaba","role":"user"}],"model":"qwen2.5:7b","stream":true)";
  EXPECT_EQ(reqs[0].body, head + "}");
  EXPECT_EQ(reqs[1].body, head + R"(,"tools":)" + catalogue + "}");
  EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
}

TEST(StreamReader, RichStreamWhole) { expect_rich_result(read_text(kRichStream)); }

TEST(StreamReader, RichStreamSplitAtEveryByte) {
  // Running from 1 to size - 1 leaves both pieces non-empty. Some cuts fall inside a two-byte
  // letter such as ğ, between \r and \n, or within the word data, and none of them may change the
  // result.
  for (std::size_t cut = 1; cut < kRichStream.size(); ++cut) {
    SCOPED_TRACE(cut);
    expect_rich_result(read_pieces({kRichStream.substr(0, cut), kRichStream.substr(cut)}));
  }
  // One byte per piece makes all of those cuts in a single read.
  std::vector<std::string> bytes;
  for (char c : kRichStream) bytes.emplace_back(1, c);
  expect_rich_result(read_pieces(bytes));
}

TEST(StreamReader, RichStreamOverLoopbackInRandomPieces) {
  // The fixed seed gives the same sequence of generator values in every run, so a failure can be
  // repeated.
  std::mt19937 rng(20261216);
  fake::Server server;
  const int runs = 6;
  for (int r = 0; r < runs; ++r) {
    std::vector<std::string> pieces;
    for (std::size_t pos = 0; pos < kRichStream.size();) {
      // The pieces are 1 to 40 bytes long. substr shortens the last one when n reaches past the
      // end, and pos then ends the loop.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
      pieces.push_back(kRichStream.substr(pos, n));
      pos += n;
    }
    // Half of the runs end by closing the connection, half with a chunked body.
    server.then(r % 2 ? fake::sse(pieces) : fake::sse_chunked(pieces, true));
  }
  auto client = client_for(server);
  for (int r = 0; r < runs; ++r) {
    SCOPED_TRACE(r);
    expect_rich_result(stream_via(client));
  }
}

// A body that ends without [DONE] counts as complete here, so the marker may change neither the
// content nor the events.
TEST(StreamReader, DoneMarkerAndPlainEndGiveTheSameTurn) {
  const std::string body = content_chunk("a") + content_chunk("b");
  auto with_done = read_text(body + "data: [DONE]\n");
  auto without = read_text(body);
  ASSERT_TRUE(with_done.turn && without.turn);
  EXPECT_EQ(with_done.turn->content, "ab");
  EXPECT_EQ(without.turn->content, "ab");
  EXPECT_EQ(with_done.events, without.events);
  // The last line may lack its line feed.
  auto unterminated = read_text(content_chunk("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}");
  ASSERT_TRUE(unterminated.turn.has_value());
  EXPECT_EQ(unterminated.turn->content, "az");
}

TEST(StreamReader, WhichLinesAreDataLines) {
  // The prefix must start the line and be in lower case, and blanks around the payload are
  // dropped. A lower-case [done] is not the end marker; it is a payload that fails to parse, so it
  // is skipped. An escaped \r inside a JSON string is ordinary content, unlike a raw one between
  // two objects.
  struct Case {
    std::string line;
    std::string content;
  } cases[] = {
      {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", "x"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]} \r\n", "x"},
      {"data:\t {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", "x"},
      {" data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", ""},
      {"Data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", ""},
      {"DATA: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", ""},
      {"data:\n", ""},
      {"data:   \r\n", ""},
      {"data: [done]\n", ""},
      {"id: 5\nretry: 100\n", ""},
      // A carriage return alone does not end a line: this is one payload with text after its JSON.
      {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\rdata: {\"choices\":[]}\n", ""},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\\rb\"}}]}\r\n", "a\rb"},
  };
  for (const auto& c : cases) {
    auto run = read_text(c.line);
    // Lines that are not used give an empty answer and never an error.
    ASSERT_TRUE(run.turn.has_value()) << c.line;
    EXPECT_EQ(run.turn->content, c.content) << c.line;
  }
}

TEST(StreamReader, UnreadableChunksAreSkippedWhole) {
  // In many of these the content "x" is well formed and only a neighbour is wrong, yet "x" must
  // not show: a chunk is taken whole or not at all. An index has to be a non-negative integer in
  // writing too, so 1e0 is refused although its value is 1. One bad choice also spoils a good one
  // before it.
  const std::string bad[] = {
      "{not json",
      R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
      R"({"choices":null})",
      R"({"choices":[{"delta":null}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":-1}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":1.5}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":1e0}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":null}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"function":{"name":"a","arguments":{"a":1}}}]}}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"delta":{"content":"x","content":"y"}}]})",
      R"({"choices":[{"delta":{"content":"x"}},{"delta":7}]})",
      R"({"choices":[{"delta":{"content":"x","reasoning":[]}}]})",
  };
  for (const auto& chunk : bad) {
    // Each bad chunk sits between two good ones; it must neither add text nor count.
    auto run = read_text(content_chunk("a") + data_line(chunk) + content_chunk("b"));
    ASSERT_TRUE(run.turn.has_value()) << chunk;
    EXPECT_EQ(run.turn->content, "ab") << chunk;
    EXPECT_TRUE(run.turn->tool_calls.empty()) << chunk;
  }
  // Null texts and a null function count as missing.
  auto nulls = read_text(
      data_line(
          R"({"choices":[{"delta":{"content":null,"reasoning":null,"tool_calls":[{"id":null,"function":null}]}}]})") +
      content_chunk("z"));
  ASSERT_TRUE(nulls.turn.has_value());
  EXPECT_EQ(nulls.turn->content, "z");
  // So do null tool calls, which several servers send in every delta: the text around them stays.
  auto null_calls = read_text(data_line(R"({"choices":[{"delta":{"content":"Mer","tool_calls":null}}]})") +
                              data_line(R"({"choices":[{"delta":{"content":"haba","tool_calls":null}}]})"));
  ASSERT_TRUE(null_calls.turn.has_value());
  EXPECT_EQ(null_calls.turn->content, "Merhaba");
  EXPECT_TRUE(null_calls.turn->tool_calls.empty());
}

// The sizes of the Text events of a run, in order.
std::vector<std::size_t> text_sizes(const Run& run) {
  // The last entry is the closing event when the stream ended well, so it may repeat the size
  // before it.
  std::vector<std::size_t> out;
  for (const auto& e : run.events)
    if (e.kind == ChatLoopEvent::Kind::Text) out.push_back(e.text.size());
  return out;
}

TEST(StreamReader, ProgressShowsAShortTextAsItGrowsAndEndsWithTheWholeText) {
  const std::string ten = "0123456789";
  std::string body;
  for (int i = 0; i < 4; ++i) body += content_chunk(ten);
  // Chunks without choices and empty deltas send nothing.
  body += data_line(R"({"choices":[]})") + data_line(R"({"choices":[{"delta":{}}]})");
  body += content_chunk(ten);
  auto run = read_text(body);
  ASSERT_TRUE(run.turn.has_value());
  const auto sizes = text_sizes(run);
  // Four growing events and the closing one are certain. Whether the fifth chunk also has an event
  // of its own is left open.
  ASSERT_GE(sizes.size(), 5u);
  // Below the short-text limit each chunk of ten shows at once, hence 10, 20, 30 and 40.
  EXPECT_EQ(std::vector<std::size_t>(sizes.begin(), sizes.begin() + 4), (std::vector<std::size_t>{10, 20, 30, 40}));
  EXPECT_EQ(run.events.back(), text(ten + ten + ten + ten + ten));

  // A long first chunk is shown at once; reasoning has a throttle of its own.
  const std::string sixty(60, 's');
  auto big = read_text(content_chunk(sixty) + data_line(R"({"choices":[{"delta":{"reasoning":"r"}}]})"));
  // The reasoning appears right after a long text event, which a shared throttle could have held
  // back. The closing pair then repeats both, the text first.
  EXPECT_EQ(big.events, (std::vector<ChatLoopEvent>{text(sixty), thinking("r"), text(sixty), thinking("r")}));
}

TEST(StreamReader, ProgressOfALongFinelySplitAnswerStaysWithinAFewCopiesOfIt) {
  // 200 KB in 4-byte pieces, each its own chunk: however fast or slow they come, a long text is sent
  // again only after it has grown by an eighth, so the copies stay a small multiple of its length.
  std::vector<std::string> pieces;
  const std::size_t length = 200'000;
  // 200,000 bytes in pieces of 4 make 50,000 chunks; an event for each, carrying the whole text so
  // far, would copy gigabytes.
  for (std::size_t i = 0; i < length / 4; ++i) pieces.push_back(content_chunk("abcd"));
  auto run = read_pieces(std::move(pieces));
  ASSERT_TRUE(run.turn.has_value());
  EXPECT_EQ(run.turn->content.size(), length);
  const auto sizes = text_sizes(run);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), length);
  std::size_t total = 0, previous = 0;
  // The last event is left out of the growth check, because the closing one is sent whether or not
  // the text has grown.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    total += sizes[i];
    // Short texts are exempt, as they may be sent again after any growth.
    if (sizes[i] > llm::kProgressShortText) {
      EXPECT_GE(sizes[i] - previous, previous / llm::kProgressGrowthDivisor) << "event " << i;
    }
    previous = sizes[i];
  }
  total += sizes.back();
  // With growth of an eighth, an event is at most 8/9 as long as the next one, so the events add
  // up to at most 9 lengths. The closing copy makes 10, and the eleventh is room for the short
  // texts at the start.
  EXPECT_LE(total, 11 * length);
}

// A stream of many calls keeps the first indexes it meets, their later pieces joined; calls after them
// are counted where they begin (by their name) and their pieces dropped.
TEST(StreamReader, OnlyTheFirstToolCallsAreKeptAndTheRestCounted) {
  // In this brace form a list of pairs that each start with a string becomes an object and any
  // other list an array. The extra braces around delta and around the call therefore make the
  // arrays of one element that the format wants, so they must stay.
  auto call_start = [](std::size_t index) {
    return data_line(json{{"choices",
                           {{{"delta",
                              {{"tool_calls",
                                {{{"index", index},
                                  {"id", "c" + std::to_string(index)},
                                  {"function", {{"name", "list_jobs"}, {"arguments", "{\"a\":"}}}}}}}}}}}}
                         .dump());
  };
  auto call_rest = [](std::size_t index) {
    return data_line(
        json{{"choices", {{{"delta", {{"tool_calls", {{{"index", index}, {"function", {{"arguments", "1}"}}}}}}}}}}}}
            .dump());
  };
  constexpr std::size_t n = 5000;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < n; ++i) pieces.push_back(call_start(i));
  // All calls begin before the first one ends. The nameless second pieces of dropped calls must be
  // ignored, neither counted again nor joined to a kept call.
  for (std::size_t i = 0; i < n; ++i) pieces.push_back(call_rest(i));
  auto run = read_pieces(pieces);
  ASSERT_TRUE(run.turn.has_value()) << run.turn.error().text();
  ASSERT_EQ(run.turn->tool_calls.size(), llm::kMaxToolCallsKept);
  for (std::size_t i = 0; i < llm::kMaxToolCallsKept; ++i) {
    EXPECT_EQ(run.turn->tool_calls[i].id, "c" + std::to_string(i));
    // The start {"a": and the rest 1} must meet in the same call to parse as an object.
    EXPECT_EQ(run.turn->tool_calls[i].arguments, (json{{"a", 1}}));
  }
  // Counted at the named first piece: with 32 kept, 4968 of the 5000 are left out.
  EXPECT_EQ(run.turn->tool_calls_left_out, n - llm::kMaxToolCallsKept);
}

// How a stream's calls are kept and counted when their pieces are odd: a name may come in every piece
// or only in a late one, and calls that never get a name are no calls. Read over loopback.
TEST(StreamReader, KeptAndLeftOutCallsAreCountedOncePerCall) {
  // One piece of call `index`: its name when given, and an arguments fragment.
  auto piece = [](std::size_t index, const char* name, const char* arguments) {
    json fn = {{"arguments", arguments}};
    // Without a name the key is absent altogether, not null or empty.
    if (name) fn["name"] = name;
    return data_line(json{{"choices", {{{"delta", {{"tool_calls", {{{"index", index}, {"function", fn}}}}}}}}}}.dump());
  };
  constexpr std::size_t kKept = llm::kMaxToolCallsKept;
  // Both numbers matter: kept checks which calls survive, left_out that a dropped call is counted
  // once however often its name comes.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::size_t> kept;  // indexes of the calls kept, in order
    std::size_t left_out;
  };
  std::vector<Case> cases;
  {
    // 40 calls, each named in all three of its pieces.
    Case c{"the name repeated in every piece", {}, {}, 8};
    // Each call is finished before the next begins. The 8 calls past the limit name themselves
    // three times, so counting names and not calls would give 24.
    for (std::size_t i = 0; i < kKept + 8; ++i)
      for (const char* part : {"{\"a\":", "1", "}"}) c.pieces.push_back(piece(i, "list_jobs", part));
    for (std::size_t i = 0; i < kKept; ++i) c.kept.push_back(i);
    cases.push_back(std::move(c));
  }
  {
    // The same calls, all begun first and each named again as it ends.
    Case c{"every call begun, then every call ended", {}, {}, 8};
    for (std::size_t i = 0; i < kKept + 8; ++i) c.pieces.push_back(piece(i, "list_jobs", "{\"a\":"));
    // The dropped calls come back with their name long after they were first counted, so they have
    // to be remembered by index.
    for (std::size_t i = 0; i < kKept + 8; ++i) c.pieces.push_back(piece(i, "list_jobs", "1}"));
    for (std::size_t i = 0; i < kKept; ++i) c.kept.push_back(i);
    cases.push_back(std::move(c));
  }
  {
    // 32 calls that never get a name, then 5 named ones.
    Case c{"nameless calls before named ones", {}, {}, 0};
    // These calls have complete arguments but no name, so they must neither take up a place nor
    // add to the count.
    for (std::size_t i = 0; i < kKept; ++i) c.pieces.push_back(piece(i, nullptr, "{\"a\":1}"));
    // Indexes 32 to 36 are named in their first piece only, and the second piece must still find
    // its call.
    for (std::size_t i = kKept; i < kKept + 5; ++i) {
      c.pieces.push_back(piece(i, "list_jobs", "{\"a\":"));
      c.pieces.push_back(piece(i, nullptr, "1}"));
      c.kept.push_back(i);
    }
    cases.push_back(std::move(c));
  }
  {
    // Calls named only in their last piece: the first 32 named are kept, whatever began first.
    Case c{"names that come last", {}, {}, 3};
    for (std::size_t i = 0; i < kKept + 3; ++i) c.pieces.push_back(piece(i, nullptr, "{\"a\":"));
    // The names arrive in index order, so 0 to 31 fill the places and 32, 33 and 34 are the 3 left
    // out. The arguments collected before the name must not be lost.
    for (std::size_t i = 0; i < kKept + 3; ++i) c.pieces.push_back(piece(i, "list_jobs", "1}"));
    for (std::size_t i = 0; i < kKept; ++i) c.kept.push_back(i);
    cases.push_back(std::move(c));
  }
  {
    // More nameless calls than are held while waiting: one read past and named later is left out.
    Case c{"a call read past while nameless and named later", {}, {}, 1};
    // 33 nameless calls begin, one more than can wait, so index 32 is the one read past.
    for (std::size_t i = 0; i < kKept + 1; ++i) c.pieces.push_back(piece(i, nullptr, "{\"a\":"));
    // Indexes 100 to 131 come with a name and take all 32 places, although nameless calls with
    // lower indexes are still waiting.
    for (std::size_t i = 100; i < 100 + kKept; ++i) {
      c.pieces.push_back(piece(i, "list_jobs", "{\"a\":1}"));
      c.kept.push_back(i);
    }
    // Index 32 now gets its name, twice. It counts as one call left out, while 0 to 31 never get a
    // name and count as nothing.
    c.pieces.push_back(piece(kKept, "list_jobs", "1}"));
    c.pieces.push_back(piece(kKept, "list_jobs", "1}"));
    cases.push_back(std::move(c));
  }
  fake::Server server;
  for (auto& c : cases) {
    // The marker is added to the case itself, so this loop needs a non-const reference.
    c.pieces.push_back("data: [DONE]\n\n");
    server.then(fake::sse(c.pieces));
  }
  auto client = client_for(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = stream_via(client);
    ASSERT_TRUE(run.turn.has_value()) << run.turn.error().text();
    std::vector<std::string> ids;
    for (const auto& call : run.turn->tool_calls) {
      ids.push_back(call.id);
      // The kept calls must have all their fragments, whichever way these were spread over the
      // pieces.
      EXPECT_EQ(call.arguments, (json{{"a", 1}})) << call.id;
    }
    std::vector<std::string> expected;
    // No piece carries an id, so the made-up one shows which index was kept.
    for (std::size_t i : c.kept) expected.push_back(fmt::format("call_{}_list_jobs", i));
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(run.turn->tool_calls_left_out, c.left_out);
  }
}

TEST(StreamReader, ReasoningFragmentsJoinInArrivalOrder) {
  auto run = read_text(data_line(R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"b"}}]})") +
                       data_line(R"({"choices":[{"delta":{"reasoning":"c"}}]})"));
  ASSERT_TRUE(run.turn.has_value());
  EXPECT_EQ(run.turn->thinking, "abc");
  // Both reasoning fields of one delta are joined before the event goes out, so "a" never shows
  // alone. The second "abc" is the closing event, and no text event comes because there was no
  // text.
  EXPECT_EQ(run.events, (std::vector<ChatLoopEvent>{thinking("ab"), thinking("abc"), thinking("abc")}));
}

TEST(StreamReader, ThinkBlockInTheTextAndBlankReasoning) {
  auto tags = read_text(content_chunk("<think>plan</think>") + content_chunk("Hello"));
  ASSERT_TRUE(tags.turn.has_value());
  EXPECT_EQ(tags.turn->content, "Hello");
  // With no reasoning field in the stream, the think block becomes the thinking of the turn.
  EXPECT_EQ(tags.turn->thinking, "plan");
  EXPECT_EQ(tags.events.back(), text("<think>plan</think>Hello"));

  auto both = read_text(content_chunk("<think>plan</think>Hello") +
                        data_line(R"({"choices":[{"delta":{"reasoning_content":" real "}}]})"));
  ASSERT_TRUE(both.turn.has_value());
  EXPECT_EQ(both.turn->content, "Hello");
  // The field wins over the "plan" in the tags and keeps its blanks.
  EXPECT_EQ(both.turn->thinking, " real ");

  auto blank = read_text(data_line(R"({"choices":[{"delta":{"reasoning":"  "}}]})") + content_chunk("x"));
  ASSERT_TRUE(blank.turn.has_value());
  // Reasoning made of blanks leaves the turn without thinking, yet it was already shown as it came
  // in, since progress is sent before the whole is known.
  EXPECT_FALSE(blank.turn->thinking.has_value());
  EXPECT_EQ(blank.events.front(), thinking("  "));
}

TEST(StreamReader, ToolCallFragmentsMergeByIndex) {
  std::string body;
  body += data_line(
      R"({"choices":[{"delta":{"content":"Bakıyorum","tool_calls":[{"index":1,"id":"id1","function":{"name":"list_volumes","arguments":"{\"a\":"}}]}}]})");
  // The empty id and name count as missing; they must not wipe out id1 and list_volumes from the
  // first fragment.
  body += data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"name":"","arguments":"1}"}}]}}]})");
  body += data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"get_children","arguments":"{\"volume_id\":"}}]}}]})");
  // A later name that is not empty replaces the earlier one: it is neither appended nor ignored.
  body += data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"search_nodes","arguments":"3"}}]}}]})");
  // A call that never gets a name is dropped, even though it has an id and valid arguments.
  body += data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"nameless","function":{"arguments":"{}"}}]}}]})");
  // Fragments without an index belong to index 0, so these two merge into one call.
  body += data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"list_jobs"}},{"function":{"arguments":""}}]}}]})");
  body += data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":7,"function":{"name":"start_scan","arguments":"{bad"}}]}}]})");
  auto run = read_text(body);
  ASSERT_TRUE(run.turn.has_value()) << run.turn.error().text();
  EXPECT_EQ(run.turn->content, "Bakıyorum");
  const auto& calls = run.turn->tool_calls;
  // Indexes 0, 1, 2 and 7 remain, in that order. The gap is not closed: the last call stands at
  // position 3 but keeps the 7 in its id.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].id, "call_0_list_jobs");
  EXPECT_EQ(calls[0].arguments, json(""));
  EXPECT_EQ(calls[1].id, "id1");
  EXPECT_EQ(calls[1].name, "list_volumes");
  EXPECT_EQ(calls[1].arguments, (json{{"a", 1}}));
  EXPECT_EQ(calls[2].id, "call_2_search_nodes");
  EXPECT_EQ(calls[2].name, "search_nodes");
  // The joined arguments lack their closing brace, so they are not valid JSON and the raw text is
  // kept as a string, as it is for {bad below.
  EXPECT_EQ(calls[2].arguments, json("{\"volume_id\":3"));
  EXPECT_EQ(calls[3].id, "call_7_start_scan");
  EXPECT_EQ(calls[3].arguments, json("{bad"));
}

TEST(StreamReader, PlainDocumentInsteadOfEventsIsAnEmptyAnswer) {
  // The document does not start with data: and is passed over like any other such line. As nothing
  // was read, there is not even a closing event.
  auto run = read_text(R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})");
  ASSERT_TRUE(run.turn.has_value());
  EXPECT_EQ(run.turn->content, "");
  EXPECT_TRUE(run.turn->tool_calls.empty());
  EXPECT_FALSE(run.turn->thinking.has_value());
  EXPECT_TRUE(run.events.empty());
}

TEST(StreamReader, AnErrorSentAsADataLineIsReported) {
  // The message is taken from error.message when there is one, from error itself when that is a
  // string, and otherwise from the error written out as JSON.
  struct Case {
    std::string chunk;
    std::string message;
  } cases[] = {
      {R"({"error":{"message":"model 'x' not found","type":"api_error"}})", "chat stream error: model 'x' not found"},
      {R"({"error":"overloaded"})", "chat stream error: overloaded"},
      {R"({"error":{"code":500}})", R"(chat stream error: {"code":500})"},
      {R"({"error":{"message":"late"},"choices":[]})", "chat stream error: late"},
      // Choices beside the error do not make the partial answer a whole one.
      {R"({"error":{"message":"cut off"},"choices":[{"delta":{"content":"x"}}]})", "chat stream error: cut off"},
      {R"({"error":"quota","choices":[{"delta":{},"finish_reason":"error"}]})", "chat stream error: quota"},
  };
  for (const auto& c : cases) {
    auto run = read_text(content_chunk("part") + data_line(c.chunk) + content_chunk("more"));
    ASSERT_FALSE(run.turn.has_value()) << c.chunk;
    EXPECT_EQ(run.turn.error(), LlmError::http(c.message));
    // "more" is never reached, and a failed stream sends no closing event, so "part" appears once.
    EXPECT_EQ(run.events, std::vector<ChatLoopEvent>{text("part")});
  }
  // An "error" of null beside the choices is an ordinary chunk.
  auto fine = read_text(data_line(R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})"));
  ASSERT_TRUE(fine.turn.has_value());
  EXPECT_EQ(fine.turn->content, "ok");
}

TEST(StreamReader, InvalidUtf8AndOverlongLinesBreakTheStream) {
  // The bad line ends the stream, unlike a chunk that merely fails to parse. Text shown before it
  // stays shown.
  auto bad = read_text(content_chunk("before") + "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n" +
                       content_chunk("after"));
  ASSERT_FALSE(bad.turn.has_value());
  EXPECT_EQ(bad.turn.error(), LlmError::transport("stream read: line is not valid UTF-8"));
  EXPECT_EQ(bad.events, std::vector<ChatLoopEvent>{text("before")});
  // Also in a line that is not a data line.
  auto comment = read_text(": \xc3\n" + content_chunk("x"));
  ASSERT_FALSE(comment.turn.has_value());

  // The two characters in front put the line just over the cap of 1048576 bytes, and being a
  // comment does not exempt it.
  auto huge = read_text(": " + std::string(llm::kMaxLineBytes, 'x') + "\n");
  ASSERT_FALSE(huge.turn.has_value());
  EXPECT_EQ(huge.turn.error(), LlmError::transport("stream read: line longer than 1048576 bytes"));
  // Long lines below the cap are read whole across many buffer fills.
  const std::string long_text(100000, 'q');
  auto long_line = read_text(content_chunk(long_text));
  ASSERT_TRUE(long_line.turn.has_value());
  EXPECT_EQ(long_line.turn->content, long_text);
}

TEST(StreamOverHttp, NonSuccessCarriesTheWholeBody) {
  fake::Server server;
  const std::string body = "line one\nline two\n" + std::string(300, 'e');
  server.then(fake::plain(400, "Bad Request", body, "text/plain"));
  auto run = stream_via(client_for(server));
  ASSERT_FALSE(run.turn.has_value());
  EXPECT_EQ(run.turn.error(), LlmError::http("chat stream HTTP 400 Bad Request: " + body));
}

TEST(StreamOverHttp, StallBeforeHeadersIsUnreachable) {
  fake::Server server;
  server.then({fake::stall()});
  auto run = stream_via(client_for(server, 1s));
  ASSERT_FALSE(run.turn.has_value());
  // A server that accepts the request but sends no headers in time gives the same error as a
  // closed port.
  EXPECT_EQ(run.turn.error(), LlmError::connection(kUnreachable));
  // One recorded request shows that the time-out did not lead to a second try.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(StreamOverHttp, StallMidStreamIsAReadError) {
  fake::Server server;
  fake::Script script = fake::sse({content_chunk("yarım")});
  // The headers and one chunk have gone out by now, so the same silence is a read error and no
  // longer a failed connection.
  script.push_back(fake::stall());
  server.then(script);
  auto run = stream_via(client_for(server, 1s));
  ASSERT_FALSE(run.turn.has_value());
  EXPECT_EQ(run.turn.error(), LlmError::transport("stream read: timed out waiting for more of the answer"));
  EXPECT_EQ(run.events, std::vector<ChatLoopEvent>{text("yarım")});
}

TEST(StreamOverHttp, CloseMidStreamIsAReadError) {
  fake::Server server;
  // The false leaves the chunked body without its proper end. That is how the loss is noticed: a
  // body from fake::sse ends by the close itself and counts as complete.
  server.then(fake::sse_chunked({content_chunk("yarım"), "data: {\"choices\":[{\"del"}, false));
  auto run = stream_via(client_for(server));
  ASSERT_FALSE(run.turn.has_value());
  EXPECT_EQ(run.turn.error(), LlmError::transport("stream read: connection closed before the answer was complete"));
}

TEST(StreamOverHttp, SlowStreamLongerThanTheTimeOutStillCompletes) {
  fake::Server server;
  fake::Script script = fake::sse({});
  std::string expected;
  // Six pauses of 300 ms make at least 1800 ms, more than the time-out of 1500 ms, while each
  // single wait stays well below it. The time-out must therefore limit the wait for more data and
  // not the whole answer.
  for (int i = 0; i < 6; ++i) {
    script.push_back(fake::pause(300ms));
    script.push_back(fake::send(content_chunk(std::to_string(i))));
    expected += std::to_string(i);
  }
  server.then(script);
  auto run = stream_via(client_for(server, 1500ms));
  ASSERT_TRUE(run.turn.has_value()) << run.turn.error().text();
  EXPECT_EQ(run.turn->content, expected);
}

TEST(StreamOverHttp, UnreachablePort) {
  // Nothing answers at this address, so the error comes from connecting and not from a time-out on
  // a silent server.
  auto run = stream_via(llm_test::loopback_client(llm_test::unreachable_root()));
  ASSERT_FALSE(run.turn.has_value());
  EXPECT_EQ(run.turn.error(), LlmError::connection(kUnreachable));
}

TEST(StreamOverHttp, CarriesTheTrimmedKeyAsBearer) {
  fake::Server server;
  server.then(fake::sse({content_chunk("ok"), "data: [DONE]\n"}));
  // The streaming path must trim the key just as list_models does.
  auto run = stream_via(llm_test::loopback_client(server.root(), "qwen2.5:7b", 5s, " sk-stream "));
  ASSERT_TRUE(run.turn.has_value()) << run.turn.error().text();
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-stream");
}
