// Whole chat turns through the dispatcher's chat_send over a real data directory, with a scripted
// loopback model: the conversation that scans, hashes and proposes a draft; refused and failing
// tools; cancel in the middle; the round limit; sessions, clear and cancel; and a model server that
// trickles, hangs, floods the turn with tool calls or with tiny pieces of a long answer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/draft/store.hpp"
#include "desktop/app/quit.hpp"
#include "desktop/assistant/agent_loop.hpp"
#include "desktop/assistant/chat.hpp"
#include "desktop/bridge/worker_pool.hpp"
#include "desktop/tests/assistant_fixture.hpp"

using namespace desktop;
using namespace desktop::assistant;
using desktest::json;
using fake::ModelAnswer;

namespace {

namespace fs = std::filesystem;

// Maps each path to its content, with a fixed word for directories. Two equal maps mean that
// nothing was added, removed or rewritten in between.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[e.path().string()] = e.is_regular_file() ? desktest::read_file(e.path()) : "dir";
  return out;
}

// The parameter picks how the model answers: true for a local endpoint that streams, false for one
// that counts as remote and answers in one piece. Every TEST_P below runs both ways and must come
// out the same.
class Chat : public ::testing::TestWithParam<bool> {
 protected:
  // Both addresses are loopback. The second one is treated as remote because of its host, so the
  // plain form is tested without leaving the machine.
  Chat() : server(GetParam() ? "127.0.0.1" : "127.0.0.2") {
    root = fs::path(desk.tmp.path()) / "home";
    // Two files of the same ten bytes make one group of duplicates; notes.md has no copy and must
    // not show up in it.
    desktest::write(root / "docs/a.txt", "same bytes");
    desktest::write(root / "docs/b.txt", "same bytes");
    desktest::write(root / "notes.md", "unique");
    volume = desk.add_volume(root.string());
    desk.use_model(server.root());
  }

  bool streamed() const { return GetParam(); }
  fake::Script answer(const ModelAnswer& a) const { return streamed() ? fake::streamed(a) : fake::completion(a); }
  void then(const ModelAnswer& a) { server.then(answer(a)); }

  // An empty optional leaves the sessionId key out of the call altogether.
  desktest::Reply send(const std::string& message, const std::optional<std::string>& session = "s1") {
    json args = {{"message", message}};
    if (session) args["sessionId"] = *session;
    return desk.call("chat_send", args);
  }

  // Keeps one session's events in the order they were sent, so front() and back() are the start
  // and the end of its turns.
  std::vector<json> progress(const std::string& session = "s1") {
    std::vector<json> out;
    for (const auto& e : desk.events.named(kChatProgressEvent))
      if (e.payload["session_id"] == session) out.push_back(e.payload);
    return out;
  }

  // Polls the front end's status command until the job has ended.
  void wait_job(const std::string& id) { desk.wait_job(id); }

  desktest::AssistantDesk desk;
  fake::Server server;
  fs::path root;
  std::int64_t volume = 0;
};

// Tool arguments travel as JSON text inside the call, so they have to be dumped here.
std::string args(const json& v) { return v.dump(); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Turns, Chat, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Streamed" : "Plain"; });

// Each scripted answer is one model round. Its tool calls run, their results go back with the next
// request, and the first answer without calls ends the turn.
TEST_P(Chat, AWholeConversationScansHashesAndProposesADraftThatStaysUnapproved) {
  const auto before = files_under(root);
  // The turn names no volume, so this snapshot is where the session's volume comes from, as
  // checked further down.
  desk.ok("ui_context_set", {{"snapshot", {{"nav", "browse"}, {"volumeId", volume}, {"volumePath", root.string()}}}});
  then({"", {{"get_app_state"}, {"list_volumes"}}});
  then({"", {{"start_scan", args({{"volume_id", volume}})}}});
  // The answer is held back until the scan has finished, otherwise scan_status could report a run
  // still in progress. The job ids are predictable because the jobs share one count: the scan is
  // scan-1 and the hash run after it hash-2.
  server.then(fake::after(
      [&] { desk.events.scan_finished("scan-1"); },
      answer({"", {{"scan_status", R"({"job_id":"scan-1"})"}, {"get_children"}, {"search_nodes", R"({"q":"txt"})"}}})));
  then({"", {{"start_hash", R"({"min_size":1})"}}});
  server.then(fake::after([&] { wait_job("hash-2"); },
                          answer({"", {{"dup_status", R"({"job_id":"hash-2"})"}, {"list_duplicates"}}})));
  // Built when the request arrives, because the group's id exists only once the hash run has
  // stored its result.
  server.then(fake::made([&] {
    const json groups = desk.ok("dup_list", {{"volumeId", volume}});
    return answer({"", {{"dup_group_files", args({{"group_id", groups.at(0)["id"]}})}}});
  }));
  server.then(fake::made([&] {
    const json groups = desk.ok("dup_list", {{"volumeId", volume}});
    const json files = desk.ok("dup_group_files", {{"volumeId", volume}, {"groupId", groups.at(0)["id"]}});
    // Only the second file of the group is to go, so one copy stays. bytes is 10, the length of
    // "same bytes".
    const json action = {{"kind", "trash"}, {"path", files.at(1)["path"]}, {"bytes", 10}};
    return answer({"Taslak hazır.", {{"propose_draft", args({{"actions", {action}}})}}});
  }));
  // No calls, so this is the last round and its text becomes the reply. The text that came along
  // with propose_draft is not the one returned. The third value is the model's thinking.
  then({"Taslağı incele düğmesiyle onaylayabilirsin.", {}, "kopya bulundu"});

  auto r = send("Kopyaları temizle");
  ASSERT_TRUE(r.ok) << r.text;
  const json out = r.value();
  EXPECT_EQ(out["assistant_text"], "Taslağı incele düğmesiyle onaylayabilirsin.");
  EXPECT_EQ(out["session_id"], "s1");
  EXPECT_EQ(out["thinking"], "kopya bulundu");
  std::vector<std::string> names;
  for (const auto& t : out["tool_trace"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["ok"], true) << t.dump();
  }
  // The calls of all rounds end up in one trace, in the order they ran.
  EXPECT_EQ(names, (std::vector<std::string>{"get_app_state", "list_volumes", "start_scan", "scan_status",
                                             "get_children", "search_nodes", "start_hash", "dup_status",
                                             "list_duplicates", "dup_group_files", "propose_draft"}));
  EXPECT_EQ(out["tool_trace"][2]["summary"], "start_scan: job_id=\"scan-1\"");
  EXPECT_EQ(out["tool_trace"][3]["summary"], "scan_status: done 100%");
  // Keys in the answer's own order, the draft id among them.
  EXPECT_EQ(r.text.find("{\"assistant_text\":"), 0u);
  // An assertion and not an expectation: out is const, and reading a key it lacks on the next line
  // would be undefined.
  ASSERT_TRUE(out.contains("draft_id"));
  const json draft = desk.ok("draft_get", {{"id", out["draft_id"]}});
  EXPECT_EQ(draft["status"], "proposed");
  // The draft is a proposal on record. The files on disk are the same as before the turn, the two
  // copies included.
  EXPECT_EQ(files_under(root), before);

  // The framed message carried the UI context; the session keeps the bare text.
  const json first = json::parse(server.requests().at(0).body)["messages"];
  EXPECT_TRUE(first.back()["content"].get<std::string>().starts_with("[UI context]\n{\"active_jobs\":[]"));
  const auto session = desk.app.state<ChatState>()->session("s1");
  ASSERT_TRUE(session.has_value());
  // One question and one answer: the tool calls and their results are used within the turn and are
  // not kept for the next.
  ASSERT_EQ(session->messages.size(), 2u);
  EXPECT_EQ(session->messages[0].content, "Kopyaları temizle");
  EXPECT_EQ(session->volume_id, volume);  // the volume the UI showed

  const auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (json{{"session_id", "s1"}, {"phase", "waiting"}, {"message", kChatPreparingMessage}}));
  EXPECT_EQ(events[1]["message"], kChatModelWorkingMessage);
  bool saw_tool = false;
  // The comparison is made on the propose_draft event alone, so the flag shows both that the event
  // was sent and that it had the right text.
  for (const auto& e : events)
    if (e["phase"] == "tool" && e["tool_name"] == "propose_draft")
      saw_tool = e["message"] == chat_tool_running_text("propose_draft");
  EXPECT_TRUE(saw_tool);

  // The next turn sends the history: the bare question and the answer, before the new message.
  then({"Tamam."});
  ASSERT_TRUE(send("Teşekkürler").ok);
  const json second = json::parse(server.requests().back().body)["messages"];
  // The stored pair sits at 1 and 2, after one leading message and before the new one.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1], (json{{"content", "Kopyaları temizle"}, {"role", "user"}}));
  EXPECT_EQ(second[2]["content"], "Taslağı incele düğmesiyle onaylayabilirsin.");
  EXPECT_EQ(out.contains("draft_id"), true);
  EXPECT_FALSE(desk.call("chat_send", {{"sessionId", "s1"}, {"message", "x"}}).ok);  // no script left: an error
}

// A failed call does not end the turn: its error goes back to the model and into the trace with ok
// false. The three calls fail for different reasons: a tool that is not on offer, a volume that
// does not exist and arguments that cannot be read.
TEST_P(Chat, RefusedAndFailingToolsAreTracedAndTheModelReadsTheirErrors) {
  then(
      {"", {{"shell", R"({"cmd":"ls"})"}, {"get_children", R"({"volume_id":424242})"}, {"explain_draft", "not json"}}});
  then({"Yapamam."});
  auto r = send("diski sil");
  ASSERT_TRUE(r.ok) << r.text;
  const json trace = r.value()["tool_trace"];
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0], (json{{"name", "shell"}, {"ok", false}, {"summary", "tool denied: shell"}}));
  EXPECT_EQ(trace[1]["summary"], kNoIndexMessage);
  EXPECT_EQ(trace[2]["summary"], "draft_id required");  // arguments that are not JSON count as none
  EXPECT_FALSE(r.value().contains("draft_id"));
  bool failed_event = false;
  // Collected with |= because the other two failed calls send tool_done events as well, and a
  // plain assignment would let a later one overwrite the match.
  for (const auto& e : progress())
    failed_event |= e["phase"] == "tool_done" && e["message"] == chat_tool_failed_text("shell", "tool denied: shell");
  EXPECT_TRUE(failed_event);
}

TEST_P(Chat, CancelInTheMiddleEndsTheTurnAndStoresNothing) {
  then({"", {{"list_volumes"}}});
  // The cancel runs while the second request waits, before its answer goes out, so the tool call
  // in that answer must not be carried out. The blanks round s1 show that the id is trimmed.
  server.then(fake::after([&] { desk.ok("chat_cancel", {{"sessionId", " s1 "}}); }, answer({"", {{"list_jobs"}}})));
  auto r = send("tara");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "cancelled");
  const auto events = progress();
  EXPECT_EQ(events.back(), (json{{"session_id", "s1"}, {"phase", "cancelled"}, {"message", kChatCancelledMessage}}));
  // Most events carry no tool name; looking one up in a const value that lacks it is undefined.
  for (const auto& e : events) EXPECT_NE(e.value("tool_name", ""), "list_jobs");  // nothing of the cancelled round
  // The turn stops after the second request, and the session it opened is left without messages,
  // not even the question.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(desk.app.state<ChatState>()->session("s1")->messages.empty());
}

TEST_P(Chat, ANewerMessageCancelsTheEarlierTurnAndOnlyItsTextsAreStored) {
  // Counts the turns that have announced themselves. A count of two means that the newer turn is
  // under way.
  auto preparing = [&] {
    int n = 0;
    for (const auto& e : progress()) n += e["message"] == kChatPreparingMessage;
    return n;
  };
  std::thread newer;
  desktest::Reply newer_reply;
  // Read on the server's thread and set on this one, hence atomic.
  std::atomic<bool> earlier_ended{false};
  // While the model answers the first message, a second one arrives in the same session.
  server.then(fake::after(
      [&] {
        // The second message needs a thread of its own, since send() blocks until its turn ends
        // and this code is already answering the first.
        newer = std::thread([&] { newer_reply = send("ikinci"); });
        while (preparing() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      },
      answer({"birinci yanıt"})));
  // The newer turn is answered only after the earlier one has ended and unregistered itself.
  server.then(fake::after(
      [&] {
        while (!earlier_ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      },
      answer({"ikinci yanıt"})));
  auto earlier = send("birinci");
  earlier_ended = true;
  // Joined before newer_reply is read, because the other thread writes it.
  newer.join();
  EXPECT_EQ(earlier.text, "cancelled");
  ASSERT_TRUE(newer_reply.ok) << newer_reply.text;
  EXPECT_EQ(newer_reply.value()["assistant_text"], "ikinci yanıt");
  const auto session = desk.app.state<ChatState>()->session("s1");
  // The earlier turn was cancelled, so neither its question nor the answer the model gave it is
  // stored.
  ASSERT_EQ(session->messages.size(), 2u);
  EXPECT_EQ(session->messages[0].content, "ikinci");
}

// Eight scripts, each asking for one more tool call. After the eighth round the turn gives up with
// a fixed text but still counts as successful, with its eight traced calls. A ninth request would
// show in the last count.
TEST_P(Chat, EightRoundsAtMost) {
  for (int i = 0; i < 8; ++i) then({"", {{"list_jobs"}}});
  auto r = send("döngü");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value()["assistant_text"], kRoundLimitText);
  EXPECT_EQ(r.value()["tool_trace"].size(), 8u);
  EXPECT_EQ(server.requests().size(), 8u);
}

// The volume chosen by a tool call is stored together with the turn. In the second half the turn
// fails, so the session keeps the volume and the two messages of the first.
TEST_P(Chat, SelectVolumeInASuccessfulTurnBecomesTheSessionsVolume) {
  then({"", {{"select_volume", args({{"volume_id", volume}})}}});
  then({"Seçildi."});
  ASSERT_TRUE(send("ilk klasörü seç", "s2").ok);
  EXPECT_EQ(desk.app.state<ChatState>()->session("s2")->volume_id, volume);
  then({"", {{"select_volume", R"({"volume_id":999})"}}});
  server.then(fake::plain(500, "Internal Server Error", "down"));
  server.then(fake::plain(500, "Internal Server Error", "down"));
  EXPECT_FALSE(send("başka", "s2").ok);
  EXPECT_EQ(desk.app.state<ChatState>()->session("s2")->volume_id, volume);
  EXPECT_EQ(desk.app.state<ChatState>()->session("s2")->messages.size(), 2u);
}

TEST(ChatSend, RefusesBlankMessagesAndMakesDistinctSessionIds) {
  desktest::AssistantDesk desk;
  // U+3000 is the ideographic space, so blank means Unicode white space and not just ASCII. The
  // refusal comes before a session is opened.
  auto blank = desk.call("chat_send", {{"message", " \t\u3000 "}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.text, "empty message");
  EXPECT_EQ(desk.app.state<ChatState>()->session(""), std::nullopt);

  std::set<std::string> ids;
  // The ids are made in a tight loop, where many fall within the same tick of a coarse clock, so
  // the time alone would not keep them apart.
  for (int i = 0; i < 2000; ++i) ids.insert(new_session_id());
  EXPECT_EQ(ids.size(), 2000u);
  EXPECT_TRUE(ids.begin()->starts_with("chat-"));

  fake::Server server;
  desk.use_model(server.root());
  server.then(fake::streamed({"bir"}));
  server.then(fake::streamed({"iki"}));
  // A null session id and an empty one both start a new conversation, so the two calls must not
  // land in the same session.
  const json a = desk.ok("chat_send", {{"message", "x"}, {"sessionId", nullptr}});
  const json b = desk.ok("chat_send", {{"message", "x"}, {"sessionId", ""}});
  EXPECT_TRUE(a["session_id"].get<std::string>().starts_with("chat-"));
  EXPECT_NE(a["session_id"], b["session_id"]);
}

// The settings are read first. When they fail, no session is opened and no progress is sent, so
// the window is not left showing a turn that will not end.
TEST(ChatSend, SettingsThatDoNotReadFailTheTurnBeforeAnythingStarts) {
  desktest::AssistantDesk desk;
  desktest::write(desk.settings_file(), "{broken");
  auto r = desk.call("chat_send", {{"message", "x"}, {"sessionId", "s"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("parse ai settings: ")) << r.text;
  EXPECT_EQ(desk.app.state<ChatState>()->session("s"), std::nullopt);
  EXPECT_TRUE(desk.events.named(kChatProgressEvent).empty());
}

// The word is looked for in the error text, so a server's own message about a cancelled request
// ends the turn in the same way as the user's cancel.
TEST(ChatSend, AModelErrorThatSaysCancelledEndsAsCancelled) {
  desktest::AssistantDesk desk;
  fake::Server server("127.0.0.2");
  desk.use_model(server.root());
  server.then(fake::plain(500, "Internal Server Error", "request cancelled upstream"));
  auto r = desk.call("chat_send", {{"message", "x"}, {"sessionId", "s"}});
  EXPECT_EQ(r.text, "cancelled");
  EXPECT_EQ(desk.events.named(kChatProgressEvent).back().payload["phase"], "cancelled");
}

// 19 turns make 38 messages and the twentieth fills the 40. The next one drops q0 together with
// a0, so the history still opens with a question, q1. The volume is that of the latest turn.
TEST(ChatSessions, KeepTheNewest40MessagesInPairs) {
  ChatState chat;
  for (int i = 0; i < 19; ++i) chat.store_turn("s", 1, "q" + std::to_string(i), "a" + std::to_string(i));
  EXPECT_EQ(chat.session("s")->messages.size(), 38u);
  chat.store_turn("s", 2, "q19", "a19");
  EXPECT_EQ(chat.session("s")->messages.size(), 40u);
  EXPECT_EQ(chat.session("s")->messages.front().content, "q0");
  chat.store_turn("s", 3, "q20", "a20");
  const auto s = *chat.session("s");
  EXPECT_EQ(s.messages.size(), 40u);
  EXPECT_EQ(s.messages.front().content, "q1");
  EXPECT_EQ(s.messages.back().content, "a20");
  EXPECT_EQ(s.volume_id, 3);
}

// No turn is running here; flags are registered by hand in place of real ones. The test keeps its
// own handles and sees the cancellation through them, which shows that they share one state with
// the registered ones.
TEST(ChatSessions, CancelAndClearOnlySetFlagsAndEditTheMaps) {
  desktest::AssistantDesk desk;
  auto chat = desk.app.state<ChatState>();
  const core::CancelFlag one, two, newer;
  chat->register_run("a", one);
  chat->register_run("b", two);
  chat->open_session("a");
  chat->open_session("b");
  EXPECT_EQ(desk.call("chat_cancel", {{"sessionId", " "}}).text, "empty session_id");
  EXPECT_EQ(desk.call("chat_cancel").text,
            "invalid args `sessionId` for command `chat_cancel`: command chat_cancel missing required key sessionId");
  // An unknown session is accepted without an error and leaves the runs of the others alone, as
  // the check on one confirms.
  desk.ok("chat_cancel", {{"sessionId", "nobody"}});
  desk.ok("chat_clear", {{"sessionId", "nobody"}});
  EXPECT_FALSE(one.is_cancelled());

  // A newer turn of the session cancels the older; the older one's end leaves the newer's entry.
  chat->register_run("a", newer);
  EXPECT_TRUE(one.is_cancelled());
  // The flag says which run is ending. Since a now belongs to newer, its entry stays and the
  // cancel below still finds it.
  chat->unregister_run("a", one);
  desk.ok("chat_cancel", {{"sessionId", "a"}});
  EXPECT_TRUE(newer.is_cancelled());

  // A null id means all sessions: b's run is cancelled and both histories are dropped.
  desk.ok("chat_clear", {{"sessionId", nullptr}});
  EXPECT_TRUE(two.is_cancelled());
  EXPECT_EQ(chat->session("a"), std::nullopt);
  EXPECT_EQ(chat->session("b"), std::nullopt);
}

// ---- a stuck or hostile model server ----

namespace {

// Linux lists one directory entry per thread of the process here.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One event of the streamed answer, ended by a blank line. The braces make choices an array of one
// object: {"choices":[{"delta":{"content":"abcd"}}]}.
std::string content_event(std::string_view text) {
  return "data: " + util::dump(json{{"choices", {{{"delta", {{"content", text}}}}}}}) + "\n\n";
}

// A local endpoint, so every answer is streamed.
class HostileModel : public ::testing::Test {
 protected:
  // The two equal files give a hash run something to compare when a test asks for one.
  HostileModel() {
    root = fs::path(desk.tmp.path()) / "home";
    desktest::write(root / "docs/a.txt", "same bytes");
    desktest::write(root / "docs/b.txt", "same bytes");
    volume = desk.add_volume(root.string());
    desk.use_model(server.root());
  }

  desktest::Reply send(const std::string& session = "s1") {
    return desk.call("chat_send", {{"sessionId", session}, {"message", "merhaba"}});
  }

  // Counts over all sessions, so it tells how many turns have started whatever their ids.
  std::size_t preparing_events() {
    std::size_t n = 0;
    for (const auto& e : desk.events.named(kChatProgressEvent))
      if (e.payload["message"] == kChatPreparingMessage) ++n;
    return n;
  }

  desktest::AssistantDesk desk;
  fake::Server server;
  fs::path root;
  std::int64_t volume = 0;
};

}  // namespace

TEST_F(HostileModel, CancelClosesATricklingStreamAndTheTurnAnswersCancelled) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> trickling{false};
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> closed_at;
  // A keep-alive comment every 100 ms: the stream never ends and never times out by itself.
  server.then({fake::send(fake::head(200, "OK", "Content-Type: text/event-stream\r\n")),
               fake::send(content_event("Düşünü")), fake::call([&] { trickling = true; }),
               fake::trickle(":\n", std::chrono::milliseconds(100), [&] {
                 // Runs on the server's thread when it finds the connection gone, so the time is
                 // stored under the lock and the waiting test is woken.
                 std::lock_guard l(m);
                 closed_at = Clock::now();
                 cv.notify_all();
               })});
  desktest::Reply reply;
  std::thread turn([&] { reply = send(); });
  while (!trickling) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Long enough for a couple of keep-alive lines, so the cancel meets a stream that is flowing and
  // not one that is just opening.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));

  // Taken before the command is sent, so the second allowed at the end covers the cancel call
  // itself as well.
  const auto cancelled_at = Clock::now();
  desk.ok("chat_cancel", {{"sessionId", "s1"}});
  turn.join();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "cancelled");
  EXPECT_EQ(desk.events.named(kChatProgressEvent).back().payload["phase"], "cancelled");

  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return closed_at.has_value(); }))
      << "the server never saw the connection close";
  // As the server itself saw it: the cancel ended the transfer, not a time-out minutes later.
  EXPECT_LT(*closed_at - cancelled_at, std::chrono::seconds(1));
}

// The hanging turns may use up their own share of the workers but must not take those that serve
// the index, or the window could not browse while a model server is stuck.
TEST_F(HostileModel, IndexQueriesAreAnsweredWhileManyTurnsHang) {
  desk.scan(volume);
  constexpr int kTurns = 70;
  for (int i = 0; i < kTurns; ++i) server.then({fake::stall()});
  auto replies = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kTurns; ++i) {
    // Different session ids, because a newer turn in the same session would cancel the one before
    // it.
    const json args = {{"sessionId", fmt::format("s{}", i)}, {"message", "merhaba"}};
    desktop::dispatch(desk.app, "chat_send", util::dump(args),
                      [replies](desktop::Outcome<std::string>) { ++*replies; });
  }
  // Every worker the turns may take is taken, each turn waiting on the stuck server.
  while (preparing_events() < WorkerPool::kModelServerThreads)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const json children = desk.ok("query_children", {{"volumeId", volume}})["rows"];
  ASSERT_TRUE(children.is_array());
  EXPECT_FALSE(children.empty());
  EXPECT_TRUE(desk.ok("query_search", {{"volumeId", volume}, {"q", "txt"}}).is_array());
  // Still zero, so the queries were answered while the turns were hanging and not after they had
  // given way.
  EXPECT_EQ(replies->load(), 0);

  // Clearing cancels the running turns; the queued ones start and are cancelled in their turn.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // One clear reaches only the turns registered at that moment. Each turn it ends frees a worker
  // for a queued one, which needs a later clear, so the command is repeated until all 70 have
  // answered.
  while (replies->load() < kTurns && std::chrono::steady_clock::now() < until) {
    desk.ok("chat_clear");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(replies->load(), kTurns);
}

// The app's quit: a turn waiting on a stuck server is cancelled and has ended when the quit's wait
// returns, and a turn that arrives afterwards is cancelled before it asks the model anything.
TEST_F(HostileModel, TheAppsEndCancelsAHangingTurnAndWaitsForIt) {
  server.then({fake::stall()});
  std::mutex m;
  std::condition_variable cv;
  std::optional<desktop::Outcome<std::string>> answer;
  desktop::dispatch(desk.app, "chat_send", util::dump(json{{"sessionId", "s1"}, {"message", "merhaba"}}),
                    [&](desktop::Outcome<std::string> a) {
                      std::lock_guard l(m);
                      answer = std::move(a);
                      cv.notify_all();
                    });
  while (preparing_events() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // True means that the work ended within the limit, although the server itself never answers.
  ASSERT_TRUE(desktop::end_app_work(desk.app, std::chrono::seconds(60)));
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return answer.has_value(); }));
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "cancelled");
  }
  // The count is taken after the quit, so the equal count at the end shows that the late turn sent
  // no request.
  const auto asked = server.requests().size();
  const auto late = send("s2");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.text, "cancelled");
  EXPECT_EQ(server.requests().size(), asked);
}

// Every stream event carries the whole text so far. One event per piece would add up to 4 * (1 +
// ... + 50,000), about 5 billion bytes for an answer of 200,000. The bound allows 12 copies, or
// 2.4 million, so the events have to be thinned out as the text grows.
TEST_F(HostileModel, ProgressOfALongAnswerInTinyPiecesStaysWithinAFewCopiesOfIt) {
  constexpr std::size_t kLength = 200'000;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < kLength / 4; ++i) pieces.push_back(content_event("abcd"));
  pieces.push_back("data: [DONE]\n\n");
  server.then(fake::sse(pieces));
  auto r = send();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value()["assistant_text"].get<std::string>().size(), kLength);

  std::size_t total = 0, events = 0;
  std::string last;
  for (const auto& e : desk.events.named(kChatProgressEvent)) {
    if (e.payload["phase"] != "stream") continue;
    // The events come in order, so after the loop this holds the final one.
    last = e.payload["message"];
    total += last.size();
    ++events;
  }
  EXPECT_EQ(last.size(), kLength);  // the whole text always comes last
  EXPECT_LE(total, 12 * kLength) << events << " events";
}

TEST_F(HostileModel, AFloodOfToolCallsRunsAFewAndLeavesFewThreads) {
  desk.scan(volume);
  // Taken after the scan, so that threads already started by then are not put down to the flood.
  const std::size_t threads_before = thread_count();
  constexpr std::size_t kCalls = 3000;
  constexpr int kRounds = 3;
  // 3,000 identical calls in each of three answers. Two limits apply: at most kMaxToolCallsKept of
  // an answer are kept, and of those kMaxToolCallsPerAnswer run.
  const std::vector<fake::ToolCallSpec> flood(
      kCalls, fake::ToolCallSpec("start_hash", util::dump(json{{"volume_id", volume}, {"min_size", 1}})));
  for (int i = 0; i < kRounds; ++i) server.then(fake::streamed(ModelAnswer{"", flood}));
  server.then(fake::streamed(ModelAnswer{"Tamam."}));

  auto r = send();
  ASSERT_TRUE(r.ok) << r.text;
  // One live hash run per volume at most, whatever the model asks for.
  EXPECT_LE(thread_count(), threads_before + WorkerPool::kModelServerThreads + 4);
  // Every call kept is traced, those refused with ok false, and each has its "tool" and "tool_done" events.
  const json trace = r.value()["tool_trace"];
  // Calls beyond the kept ones leave no entries of their own. They appear as a number in the last
  // kept entry of the round.
  ASSERT_EQ(trace.size(), kRounds * llm::kMaxToolCallsKept);
  std::size_t refused = 0;
  for (const auto& entry : trace)
    refused += entry["ok"] == false && entry["summary"].get<std::string>().starts_with("not run: ");
  EXPECT_EQ(refused, kRounds * (llm::kMaxToolCallsKept - kMaxToolCallsPerAnswer));
  // The last entry of the first round. Its text carries the count of calls left out, 3,000 less
  // those kept.
  EXPECT_EQ(
      trace[llm::kMaxToolCallsKept - 1],
      (json{
          {"name", "start_hash"}, {"ok", false}, {"summary", tool_call_limit_text(kCalls - llm::kMaxToolCallsKept)}}));
  std::size_t tool_events = 0, done_events = 0, refused_events = 0;
  for (const auto& e : desk.events.named(kChatProgressEvent)) {
    tool_events += e.payload["phase"] == "tool";
    done_events += e.payload["phase"] == "tool_done";
    refused_events += e.payload["phase"] == "tool_done" &&
                      e.payload["message"] == fmt::format("start_hash başarısız: {}", tool_call_limit_text());
  }
  EXPECT_EQ(tool_events, trace.size());
  EXPECT_EQ(done_events, trace.size());
  // One less per round than the refused entries in the trace, because the last kept call has the
  // longer text with the count and does not match this one.
  EXPECT_EQ(refused_events, kRounds * (llm::kMaxToolCallsKept - kMaxToolCallsPerAnswer - 1));

  // The model reads an error for the calls kept that did not run, the last one counting the calls left
  // out, and every call of the echoed assistant message has its answer.
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kRounds + 1));
  // The request right after the first flood, so the counts below are for a single round.
  const json second = json::parse(reqs[1].body);
  std::size_t answered = 0, refused_calls = 0, counted = 0, echoed = 0;
  for (const auto& msg : second["messages"]) {
    // The calls left out must be missing from the echo as well: the chat format wants a tool
    // message for each call an assistant message lists, so the two counts have to agree.
    if (msg["role"] == "assistant" && msg.contains("tool_calls")) echoed += msg["tool_calls"].size();
    if (msg["role"] != "tool") continue;
    ++answered;
    // The content is a string that itself holds JSON, so it is parsed a second time.
    const json content = json::parse(msg["content"].get<std::string>());
    if (content == json{{"error", tool_call_limit_text()}}) ++refused_calls;
    if (content == json{{"error", tool_call_limit_text(kCalls - llm::kMaxToolCallsKept)}}) ++counted;
  }
  EXPECT_EQ(echoed, llm::kMaxToolCallsKept);
  EXPECT_EQ(answered, llm::kMaxToolCallsKept);
  EXPECT_EQ(refused_calls, llm::kMaxToolCallsKept - kMaxToolCallsPerAnswer - 1);
  EXPECT_EQ(counted, 1u);
}
