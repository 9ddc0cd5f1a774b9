/*
 * Checks the command boundary without a desktop window: calls go through dispatch, or through
 * dispatch_with and a table made for the test, and a Replies object gathers what comes back. Plain
 * commands answer on the calling thread before the call returns, so their replies are read at
 * once. Async ones answer from another thread, so those tests wait for a reply count first. The
 * last test leaves dispatching aside and covers how App shares state and emits events.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop/bridge/dispatch.hpp"

using namespace desktop;

namespace {

// Collects replies from any thread; wait() blocks until n have arrived.
struct Replies {
  // Guards got, which worker threads append to.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Outcome<std::string>> got;
  // The callback keeps a pointer to this object, so it must outlive every call it was given to.
  // Notifying under the lock keeps a waiter from returning, and destroying cv, before notify_all
  // is done.
  Reply reply() {
    return [this](Outcome<std::string> a) {
      std::lock_guard l(m);
      got.push_back(std::move(a));
      cv.notify_all();
    };
  }
  // n is the total held in got, not the number of new replies.
  void wait(std::size_t n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return got.size() >= n; });
  }
};

}  // namespace

TEST(Dispatch, CoreVersionAndUnknownNames) {
  App app;
  Replies r;
  dispatch(app, "core_version", "{}", r.reply());
  dispatch(app, "core_version", "", r.reply());
  dispatch(app, "Core_Version", "{}", r.reply());
  dispatch(app, "plugin:dialog|open", "{}", r.reply());
  ASSERT_EQ(r.got.size(), 4u);  // plain commands answer before dispatch returns
  EXPECT_EQ(r.got[0].value(), "\"0.1.0\"");
  EXPECT_EQ(r.got[1].value(), "\"0.1.0\"");
  EXPECT_EQ(r.got[2].error(), "Command Core_Version not found");
  EXPECT_EQ(r.got[3].error(), "Command plugin:dialog|open not found");
}

TEST(Dispatch, AsyncTasksAnswerOnceOffTheCallingThreadEvenWhenTheyThrow) {
  CommandTable table;
  const auto caller = std::this_thread::get_id();
  // An entry holds the handler, whether it runs off the calling thread, and the label that opens
  // the error text when an async handler throws.
  table["throws"] = {[](App&, const Args&) -> Outcome<std::string> { throw std::runtime_error("boom"); }, true,
                     "throws join"};
  // An int is no std::exception, so a handler for that type alone would miss it.
  table["throws_other"] = {[](App&, const Args&) -> Outcome<std::string> { throw 42; }, true, "other join"};
  table["where"] = {[caller](App&, const Args&) -> Outcome<std::string> {
                      return answer_json(std::this_thread::get_id() == caller ? "caller" : "worker");
                    },
                    true, "where join"};
  table["plain_throws"] = {[](App&, const Args& a) { return answer_json(a.raw("x").value()->get<bool>()); }, false, {}};
  table["args"] = {[](App&, const Args& a) -> Outcome<std::string> {
                     auto id = a.i64("id");
                     if (!id) return std::unexpected(id.error());
                     return answer_json(*id);
                   },
                   true, "args join"};
  App app;
  Replies r;
  // A library exception: nlohmann's type error for a string read as a boolean.
  dispatch_with(table, app, "plain_throws", R"({"x":"yes"})", r.reply());
  ASSERT_EQ(r.got.size(), 1u);
  // The thrown text stays in the log; the page reads the boundary's own words.
  EXPECT_EQ(r.got[0].error(), "command plain_throws failed unexpectedly");
  // Restarts the indexes and wait counts below at zero.
  r.got.clear();

  dispatch_with(table, app, "throws", "{}", r.reply());
  // Waiting before the next dispatch fixes the order of got; workers running together could finish
  // in any order.
  r.wait(1);
  dispatch_with(table, app, "throws_other", "{}", r.reply());
  r.wait(2);
  dispatch_with(table, app, "where", "{}", r.reply());
  r.wait(3);
  dispatch_with(table, app, "args", R"({"id":"x"})", r.reply());
  r.wait(4);
  ASSERT_EQ(r.got.size(), 4u);
  EXPECT_EQ(r.got[0].error(), "throws join: the task failed unexpectedly");
  EXPECT_EQ(r.got[1].error(), "other join: the task failed unexpectedly");
  EXPECT_EQ(r.got[2].value(), "\"worker\"");
  EXPECT_EQ(r.got[3].error(), "invalid args `id` for command `args`: invalid type: string \"x\", expected i64");
}

TEST(Dispatch, ManyAsyncCallsAllAnswer) {
  CommandTable table;
  table["echo"] = {[](App&, const Args& a) { return answer_json(a.i64("n").value()); }, true, "echo join"};
  App app;
  Replies r;
  for (int i = 0; i < 200; ++i) dispatch_with(table, app, "echo", "{\"n\":" + std::to_string(i) + "}", r.reply());
  r.wait(200);
  std::vector<bool> seen(200, false);
  // Replies may arrive in any order, so each marks its own slot: "17" sets seen[17]. With 200
  // slots, all marked means no number was lost.
  for (const auto& a : r.got) seen[std::stoi(a.value())] = true;
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST(AppObject, StateByTypeFirstRegistrationWinsAndEmitter) {
  App app("/tmp/x");
  EXPECT_EQ(app.data_dir(), "/tmp/x");
  struct A {
    int v;
  };
  struct B {};
  EXPECT_EQ(app.state<A>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<A>(A{1})));
  EXPECT_FALSE(app.manage(std::make_shared<A>(A{2})));
  EXPECT_EQ(app.state<A>()->v, 1);
  EXPECT_EQ(app.state<B>(), nullptr);
  // A copy shares the state and also the emitter set later on app, which the emit through copy
  // relies on.
  App copy = app;
  EXPECT_TRUE(copy.same_as(app));
  EXPECT_EQ(copy.state<A>()->v, 1);

  EXPECT_FALSE(app.emit("e", util::ordered_json{{"k", 1}}));  // no emitter yet
  std::vector<std::pair<std::string, std::string>> events;
  app.set_emitter([&](const std::string& n, const std::string& p) {
    events.emplace_back(n, p);
    return true;
  });
  // z comes before a on purpose: a sorted JSON object would swap them.
  EXPECT_TRUE(copy.emit("e", util::ordered_json{{"z", 1}, {"a", nullptr}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, R"({"z":1,"a":null})");
  // An exception from the emitter must come back as false, not reach the caller of emit.
  app.set_emitter([](const std::string&, const std::string&) -> bool { throw std::runtime_error("gone"); });
  EXPECT_FALSE(app.emit("e", util::ordered_json::object()));
}
