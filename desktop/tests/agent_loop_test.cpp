// The agent loop against a scripted loopback model server: rounds, tools, policy, fallbacks,
// reasoning and cancel. A local endpoint (127.0.0.1) is asked for streams, a remote one
// (127.0.0.2, still loopback) for plain answers.
#include <gtest/gtest.h>

#include "desktop/assistant/agent_loop.hpp"
#include "desktop/assistant/prompt.hpp"
#include "llm/tests/fake_llm_server.hpp"
#include "llm/tests/llm_test_support.hpp"

using namespace desktop::assistant;
using fake::ModelAnswer;
using fake::ToolCallSpec;
using llm::ChatLoopEvent;
using util::json;

namespace {

// Runs the loop, recording events and the tool calls that reached execute_tool.
struct Harness {
  std::vector<ChatLoopEvent> events;
  std::vector<std::string> executed;
  // The default tool succeeds and echoes its name; a test that needs rows, a failure or a side
  // effect assigns its own before run.
  std::function<ToolResult(const llm::ToolCall&)> tool = [](const llm::ToolCall& c) -> ToolResult {
    return json{{"echo", c.name}};
  };
  std::function<bool()> cancelled = [] { return false; };

  // The callbacks reach `tool` and `cancelled` through `this`, so a flag that a tool flips during
  // the run is seen at the next cancel check. Events and names add up in the harness, which is why
  // each run gets a fresh one.
  std::expected<llm::ChatOutcome, llm::LlmError> run(const fake::Server& server,
                                                     const std::vector<llm::ChatMessage>& history = {}) {
    LoopCallbacks cb{[this] { return cancelled(); }, [this](ChatLoopEvent e) { events.push_back(std::move(e)); },
                     [this](const llm::ToolCall& c) {
                       // The name is recorded before the tool runs, so a tool that fails still
                       // counts as executed; a call refused by policy does not.
                       executed.push_back(c.name);
                       return tool(c);
                     }};
    return chat_loop(llm_test::loopback_client(server.root()), history, "framed question", cb);
  }
};

fake::Script answer(bool streamed, const ModelAnswer& a) { return streamed ? fake::streamed(a) : fake::completion(a); }

// The index counts requests from 0 in the order of arrival. at() throws when the loop sent fewer,
// so the test fails instead of reading past the end.
json request_messages(const fake::Server& server, std::size_t i) {
  return json::parse(server.requests().at(i).body)["messages"];
}

// One parameter sets both the address, which decides how the loop asks, and the form of the
// scripted answers. The two have to agree, so tests build answers with answer(streamed(), ...).
class EitherEndpoint : public ::testing::TestWithParam<bool> {
 protected:
  bool streamed() const { return GetParam(); }
  fake::Server server{streamed() ? "127.0.0.1" : "127.0.0.2"};
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(AgentLoop, EitherEndpoint, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Streamed" : "Plain"; });

TEST_P(EitherEndpoint, AnEmptyFirstAnswerEndsWithTheEmptyText) {
  server.then(answer(streamed(), {}));
  Harness h;
  auto out = h.run(server);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->text, desktop::kEmptyAnswerText);
  EXPECT_TRUE(out->tool_trace.empty());
  EXPECT_FALSE(out->thinking.has_value());
  // An empty answer leaves no text event behind, just the waiting event of its single round.
  EXPECT_EQ(h.events, std::vector<ChatLoopEvent>{ChatLoopEvent::waiting()});
  const json first = request_messages(server, 0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["role"], "system");
  EXPECT_EQ(first[0]["content"], std::string(kSystemPrompt));
  EXPECT_EQ(first[1], (json{{"role", "user"}, {"content", "framed question"}}));
}

// One answer asks for three tools that end in three ways: list_volumes succeeds, shell is refused
// before it reaches execute_tool, and get_children runs and fails. The run goes on after both
// errors, and the model gets an answer to each call.
TEST_P(EitherEndpoint, ToolsRunRefusedOnesAreErrorsAndResultsGoBackToTheModel) {
  server.then(answer(
      streamed(),
      {"Bakıyorum.", {{"list_volumes"}, {"shell", R"({"cmd":"rm -rf /"})"}, {"get_children", "{\"volume_id\":1}"}}}));
  server.then(answer(streamed(), {"Bitti."}));
  Harness h;
  // The array of three gives "3 row(s)" in the trace and "[1,2,3]" in the message to the model.
  h.tool = [](const llm::ToolCall& c) -> ToolResult {
    if (c.name == "get_children") return std::unexpected(std::string("volume_id required"));
    return json::array({1, 2, 3});
  };
  auto out = h.run(server);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->text, "Bitti.");
  EXPECT_EQ(h.executed, (std::vector<std::string>{"list_volumes", "get_children"}));
  EXPECT_EQ(out->tool_trace, (std::vector<llm::ToolTraceEntry>{{"list_volumes", true, "list_volumes: 3 row(s)"},
                                                               {"shell", false, "tool denied: shell"},
                                                               {"get_children", false, "volume_id required"}}));
  const json second = request_messages(server, 1);
  ASSERT_EQ(second.size(), 6u);  // system, user, assistant with three calls, three tool messages
  EXPECT_EQ(second[2]["tool_calls"].size(), 3u);
  EXPECT_EQ(second[3]["content"], "[1,2,3]");
  EXPECT_EQ(second[4]["content"], R"({"error":"tool denied: shell"})");
  // Messages 3 to 5 answer the three calls in order, so message 4 belongs to the second call,
  // whose id counts from 0.
  EXPECT_EQ(second[4]["tool_call_id"], "call_1");
  EXPECT_EQ(second[5]["content"], R"({"error":"volume_id required"})");
  // Per tool: start, then done; then the next round.
  using K = ChatLoopEvent::Kind;
  std::vector<K> kinds;
  for (const auto& e : h.events) kinds.push_back(e.kind);
  // Events before the first tool start are skipped, since they belong to the answer's own text.
  // The seven that follow are 3 tools x 2 events plus the waiting event of round two; the size
  // check keeps `first + 7` inside the vector.
  const auto first = std::find(kinds.begin(), kinds.end(), K::ToolStart);
  ASSERT_GE(kinds.end() - first, 7);
  EXPECT_EQ(std::vector<K>(first, first + 7), (std::vector<K>{K::ToolStart, K::ToolDone, K::ToolStart, K::ToolDone,
                                                              K::ToolStart, K::ToolDone, K::Waiting}));
  EXPECT_EQ(h.events.back(), ChatLoopEvent::text_so_far("Bitti."));
}

// The eighth answer still asks for a tool. That tool runs and is traced, but no ninth request
// follows to show the model its result; the run succeeds with the fixed limit text.
TEST_P(EitherEndpoint, EightRoundsAtMostAndTheLastRoundsToolsStillRun) {
  for (int i = 0; i < 8; ++i) server.then(answer(streamed(), {"", {{"list_jobs"}}}));
  Harness h;
  auto out = h.run(server);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->text, desktop::kRoundLimitText);
  EXPECT_EQ(out->tool_trace.size(), 8u);
  EXPECT_EQ(h.executed.size(), 8u);
  EXPECT_EQ(server.requests().size(), 8u);
}

// The second round brings no reasoning and must leave no gap: the result has one blank line
// between "first" and "third", not two.
TEST_P(EitherEndpoint, ReasoningOfSeveralRoundsIsGathered) {
  server.then(answer(streamed(), {"", {{"list_jobs"}}, "first"}));
  server.then(answer(streamed(), {"", {{"list_jobs"}}}));
  server.then(answer(streamed(), {"answer", {}, "third"}));
  Harness h;
  auto out = h.run(server);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->thinking, "first\n\nthird");
  EXPECT_EQ(out->text, "answer");
}

// Two history messages and the question make 3. A count of 4 would mean that the built-in prompt
// had been added as well.
TEST_P(EitherEndpoint, AHistoryThatOpensWithASystemMessageGetsNoPromptInFront) {
  server.then(answer(streamed(), {"ok"}));
  Harness h;
  ASSERT_TRUE(h.run(server, {{"system", "own prompt", {}, {}, {}}, {"user", "earlier", {}, {}, {}}}).has_value());
  const json first = request_messages(server, 0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["content"], "own prompt");
}

// The first tool sets the flag while it runs. Its call has then been executed, but list_volumes is
// not started and the model is not asked again, so the run ends as cancelled with one request
// made.
TEST_P(EitherEndpoint, ACancelDuringAToolStopsBeforeTheNextCall) {
  server.then(answer(streamed(), {"", {{"list_jobs"}, {"list_volumes"}}}));
  Harness h;
  bool cancel = false;
  h.cancelled = [&] { return cancel; };
  h.tool = [&](const llm::ToolCall&) -> ToolResult {
    cancel = true;
    return json::object();
  };
  auto out = h.run(server);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), llm::LlmError::cancelled());
  EXPECT_EQ(h.executed, std::vector<std::string>{"list_jobs"});
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_P(EitherEndpoint, AFailedModelRequestEndsTheRun) {
  // Two failures are queued because a failed stream can be followed by a plain request, which must
  // fail too for the run to end in an error.
  server.then(fake::plain(500, "Internal Server Error", "model crashed"));
  server.then(fake::plain(500, "Internal Server Error", "model crashed"));
  Harness h;
  auto out = h.run(server);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().text().find("model crashed"), std::string::npos);
}

// An answer of `n` calls to list_volumes as the model server sends it: one body, or a stream whose
// events carry a few hundred calls each (a line holds at most a megabyte).
fake::Script flood(bool streamed, std::size_t n) {
  std::vector<fake::ToolCallSpec> calls(n, fake::ToolCallSpec("list_volumes", R"({"why":"to see them all"})"));
  if (!streamed) return fake::completion({"", calls});
  // The wire form is built once for the whole list and then cut up, so a call looks the same
  // whichever event carries it. 50,000 calls make 100 events of 500; 3 calls make one event, where
  // std::min stops the slice at the end.
  const json all = fake::wire_calls(calls, true);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < n; at += 500) {
    const json part(all.begin() + static_cast<std::ptrdiff_t>(at),
                    all.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + 500)));
    pieces.push_back("data: " + json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", part}}}}}}}.dump() + "\n\n");
  }
  pieces.push_back("data: [DONE]\n\n");
  return fake::sse(pieces);
}

// However many calls one answer holds, 16 run, a bounded number more are refused one by one (each
// traced with ok false between its own start and done events) and the rest are counted in the last
// refusal: the next request stays the same small size round after round.
TEST_P(EitherEndpoint, AFloodOfToolCallsKeepsEveryRequestSmall) {
  struct Case {
    std::size_t calls;
    std::size_t echoed;    // calls in the echoed assistant message, each with its own answer
    std::size_t left_out;  // counted in the last refusal
  };
  // The cases sit on both sides of each limit. With 16 run and 32 kept: 3 calls all run; 17 give
  // one refusal; 32 give 16 refusals and none left out; 33 leave out 1; 50,000 leave out 49,968.
  const Case cases[] = {
      {3, 3, 0},
      {kMaxToolCallsPerAnswer + 1, kMaxToolCallsPerAnswer + 1, 0},
      {llm::kMaxToolCallsKept, llm::kMaxToolCallsKept, 0},
      {llm::kMaxToolCallsKept + 1, llm::kMaxToolCallsKept, 1},
      {50'000, llm::kMaxToolCallsKept, 50'000 - llm::kMaxToolCallsKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    fake::Server local(streamed() ? "127.0.0.1" : "127.0.0.2");
    // Two equal floods come before the closing answer, so that the growth from the second to the
    // third request can be compared with the growth from the first to the second.
    local.then(flood(streamed(), c.calls));
    local.then(flood(streamed(), c.calls));
    local.then(answer(streamed(), {"Tamam."}));
    Harness h;
    auto out = h.run(local);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->text, "Tamam.");
    // Totals below are doubled for the two flood rounds. With 33 calls, 16 run per round, so 32
    // are executed, while the trace holds 2 x 32 = 64 entries.
    const std::size_t run = std::min(c.calls, kMaxToolCallsPerAnswer);
    EXPECT_EQ(h.executed.size(), 2 * run);
    ASSERT_EQ(out->tool_trace.size(), 2 * c.echoed);
    std::size_t starts = 0, dones = 0;
    for (const auto& e : h.events) {
      starts += e.kind == ChatLoopEvent::Kind::ToolStart;
      dones += e.kind == ChatLoopEvent::Kind::ToolDone;
    }
    EXPECT_EQ(starts, 2 * c.echoed);
    EXPECT_EQ(dones, 2 * c.echoed);
    // Walks the refusals of the first round. For 33 calls these are entries 16 to 31: the first
    // fifteen report 0 left out and entry 31 reports 1. For 3 calls `run` equals `echoed` and the
    // loop is empty.
    for (std::size_t i = run; i < c.echoed; ++i) {
      const std::size_t counted = i + 1 == c.echoed ? c.left_out : 0;
      EXPECT_EQ(out->tool_trace[i], (llm::ToolTraceEntry{"list_volumes", false, tool_call_limit_text(counted)})) << i;
    }

    const auto reqs = local.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const json second = json::parse(reqs[1].body)["messages"];
    ASSERT_EQ(second.size(), 3 + c.echoed);  // system, user, the assistant's calls, one answer each
    ASSERT_EQ(second[2]["tool_calls"].size(), c.echoed);
    for (std::size_t i = 0; i < c.echoed; ++i) {
      const json& msg = second[3 + i];
      // The answers must follow the order of the echoed calls and carry their ids, including the
      // refused ones; a call without its own answer would break the pairing.
      EXPECT_EQ(msg["tool_call_id"], second[2]["tool_calls"][i]["id"]) << i;
      if (i < run) continue;
      const std::size_t counted = i + 1 == c.echoed ? c.left_out : 0;
      EXPECT_EQ(json::parse(msg["content"].get<std::string>()), (json{{"error", tool_call_limit_text(counted)}})) << i;
    }
    // The third request holds one more round of the same: it grows by what one round adds, not by
    // what the model asked for.
    const std::size_t round_bytes = reqs[1].body.size() - reqs[0].body.size();
    // Comparing differences cancels out the prompt and question that all requests share. The 64
    // bytes allow for small variations between rounds. The next check caps one round at (32 + 1) x
    // 512 = 16,896 bytes, even when 50,000 calls were asked for.
    EXPECT_LE(reqs[2].body.size() - reqs[1].body.size(), round_bytes + 64);
    EXPECT_LE(round_bytes, (llm::kMaxToolCallsKept + 1) * 512);
  }
  // 50,000 - 32 = 49,968, and the number must appear in the text as plain digits.
  EXPECT_NE(tool_call_limit_text(49'968).find("49968"), std::string::npos);
}

// Answers whose calls are easy to miscount, each as a whole turn over loopback: what runs, what the
// trace shows, and what the last refusal tells the model about calls left out.
TEST(AgentLoop, OddAnswersCountTheirCallsOnce) {
  auto wire_call = [](std::size_t i, const char* name) {
    return json{{"id", "c" + std::to_string(i)}, {"function", {{"name", name}, {"arguments", "{}"}}}};
  };
  // Builds one stream event holding a fragment of a single call. `index` tells which call the
  // fragment belongs to, and a null `name` leaves the key out altogether.
  auto piece = [](std::size_t index, const char* name, const char* arguments) {
    json fn = {{"arguments", arguments}};
    if (name) fn["name"] = name;
    return "data: " +
           json{{"choices", {{{"delta", {{"tool_calls", {{{"index", index}, {"function", fn}}}}}}}}}}.dump() + "\n\n";
  };
  struct Case {
    const char* name;
    bool streamed;
    fake::Script script;
    std::size_t run;       // calls that reached execute_tool
    std::size_t refused;   // calls past those run, each traced with ok false
    std::size_t left_out;  // counted in the last refusal
  };
  std::vector<Case> cases;
  {
    // 20 calls of the message, and 40 more under a key that only looks like its path.
    json message = {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array()}};
    // The decoy calls have valid shape and lie beside the real message. Counting them would give
    // 60 calls; the expected result is 20, of which 16 run and 4 are refused with none left out.
    json decoy = json::array();
    for (std::size_t i = 0; i < 20; ++i) message["tool_calls"].push_back(wire_call(i, "list_jobs"));
    for (std::size_t i = 0; i < 40; ++i) decoy.push_back(wire_call(100 + i, "list_jobs"));
    const json body = {{"choices", {{{"message/tool_calls", decoy}, {"message", message}}}}};
    cases.push_back({"a list under the key message/tool_calls", false, fake::plain(200, "OK", body.dump()),
                     kMaxToolCallsPerAnswer, 20 - kMaxToolCallsPerAnswer, 0});
  }
  {
    std::vector<std::string> pieces;
    // 40 calls come in three pieces each, and the arguments "{", "" and "}" join to "{}". Counting
    // named pieces would give 120 calls. Counting by index gives 40: 16 run, 16 are refused and 8
    // are left out.
    for (std::size_t i = 0; i < llm::kMaxToolCallsKept + 8; ++i)
      for (const char* part : {"{", "", "}"}) pieces.push_back(piece(i, "list_jobs", part));
    pieces.push_back("data: [DONE]\n\n");
    cases.push_back({"a stream that names each call in every piece", true, fake::sse(pieces), kMaxToolCallsPerAnswer,
                     llm::kMaxToolCallsKept - kMaxToolCallsPerAnswer, 8});
  }
  {
    std::vector<std::string> pieces;
    // The nameless calls take up the first 32 indexes, as many as are kept. They must not use up
    // the room of the real ones: the 5 named calls at indexes 32 to 36 all run, and nothing is
    // refused or reported as left out.
    for (std::size_t i = 0; i < llm::kMaxToolCallsKept; ++i) pieces.push_back(piece(i, nullptr, "{}"));
    for (std::size_t i = 0; i < 5; ++i) pieces.push_back(piece(llm::kMaxToolCallsKept + i, "list_jobs", "{}"));
    pieces.push_back("data: [DONE]\n\n");
    cases.push_back({"32 nameless calls before 5 named ones", true, fake::sse(pieces), 5, 0, 0});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server server(c.streamed ? "127.0.0.1" : "127.0.0.2");
    // The script is moved out of the case, so the loop takes its cases by non-const reference and
    // each can be played once.
    server.then(std::move(c.script));
    server.then(answer(c.streamed, {"Tamam."}));
    Harness h;
    auto out = h.run(server);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->text, "Tamam.");
    EXPECT_EQ(h.executed.size(), c.run);
    ASSERT_EQ(out->tool_trace.size(), c.run + c.refused);
    // Calls that ran come first in the trace and the refusals follow, so the two loops split it at
    // `c.run`.
    for (std::size_t i = 0; i < c.run; ++i) EXPECT_TRUE(out->tool_trace[i].ok) << i;
    for (std::size_t i = c.run; i < c.run + c.refused; ++i) {
      const std::size_t counted = i + 1 == c.run + c.refused ? c.left_out : 0;
      EXPECT_EQ(out->tool_trace[i], (llm::ToolTraceEntry{"list_jobs", false, tool_call_limit_text(counted)})) << i;
    }
    const json second = request_messages(server, 1);
    // The echoed message and its answers cover just the calls that ran or were refused. In the
    // nameless case that is 5 calls and 3 + 5 = 8 messages, with no trace of the 32 others.
    ASSERT_EQ(second.size(), 3 + c.run + c.refused);
    EXPECT_EQ(second[2]["tool_calls"].size(), c.run + c.refused);
  }
}

// The refusal of the stream does not surface as an error: the loop sends a second request with
// "stream" false and takes its answer as the round's result.
TEST(AgentLoopFallbacks, AFailedStreamIsAskedAgainPlainly) {
  fake::Server server;
  server.then(fake::plain(400, "Bad Request", R"({"error":"stream not supported"})"));
  server.then(fake::completion({"plain answer", {}, "why"}));
  Harness h;
  auto out = h.run(server);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->text, "plain answer");
  EXPECT_EQ(json::parse(server.requests()[0].body)["stream"], true);
  EXPECT_EQ(json::parse(server.requests()[1].body)["stream"], false);
  // The plain answer's text, then its reasoning, then the loop's own event for the round.
  ASSERT_GE(h.events.size(), 3u);
  EXPECT_EQ(h.events[1], ChatLoopEvent::text_so_far("plain answer"));
  EXPECT_EQ(h.events[2], ChatLoopEvent::thinking_so_far("why"));
}

TEST(AgentLoopFallbacks, AnUnreachableLocalEndpointEndsWithTheConnectText) {
  Harness h;
  // Harness::run needs a server to connect to, so the callbacks are built by hand here. They do
  // nothing, as the run ends before any answer could ask for a tool.
  LoopCallbacks cb{[] { return false; }, [](ChatLoopEvent) {},
                   [](const llm::ToolCall&) -> ToolResult { return json(); }};
  auto out = chat_loop(llm_test::loopback_client(llm_test::unreachable_root()), {}, "q", cb);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), llm_test::kUnreachable);
}
