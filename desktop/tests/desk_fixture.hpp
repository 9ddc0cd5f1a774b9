#pragma once
// A real desktop core over a fresh data directory: App with a recording emitter, AppState set up by
// the start-up routine, and helpers that call the real dispatcher and wait for its one reply.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/temp_dir.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/app/quit.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "util/json.hpp"

namespace desktest {

using util::json;

struct Event {
  std::string name;
  json payload;
};

// Every event the core emits, in order, with a way to wait for one.
class EventLog {
 public:
  desktop::Emitter emitter() {
    return [this](const std::string& name, const std::string& payload) {
      std::unique_lock l(m_);
      events_.push_back({name, json::parse(payload)});
      cv_.notify_all();
      if (hold_ && hold_(events_.back())) {
        hold_ = nullptr;
        cv_.wait(l, [&] { return released_; });
      }
      return true;
    };
  }
  // The thread that emits the first event matching pred stops there until release(): a job is then
  // held at a known point of its work (a scan's writer right after it stored a batch).
  void hold_at(std::function<bool(const Event&)> pred) {
    std::lock_guard l(m_);
    hold_ = std::move(pred);
    released_ = false;
  }
  void release() {
    std::lock_guard l(m_);
    hold_ = nullptr;
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Event> all() {
    std::lock_guard l(m_);
    return events_;
  }
  // Waits until pred holds for some event; fails the test after a generous guard.
  Event wait_for(const std::function<bool(const Event&)>& pred) {
    std::unique_lock l(m_);
    const bool ok = cv_.wait_for(l, std::chrono::seconds(120), [&] {
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    });
    EXPECT_TRUE(ok) << "event never came";
    for (const auto& e : events_)
      if (pred(e)) return e;
    return {};
  }
  // A scan's writer has stored a batch ("{} öğe"): the walk is under way.
  static bool stored_a_batch(const Event& e, const std::string& job_id) {
    return e.name == "job_progress" && e.payload["job_id"] == job_id && e.payload["message"].is_string() &&
           e.payload["message"].get<std::string>().ends_with(" öğe");
  }
  Event scan_finished(const std::string& job_id) {
    return wait_for([&](const Event& e) { return e.name == "scan_finished" && e.payload["job_id"] == job_id; });
  }
  std::vector<Event> named(const std::string& name, const std::string& job_id = "") {
    std::vector<Event> out;
    for (auto& e : all())
      if (e.name == name && (job_id.empty() || e.payload.value("job_id", "") == job_id)) out.push_back(e);
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<bool(const Event&)> hold_;
  bool released_ = true;
};

struct Reply {
  bool ok = false;
  std::string text;  // answer JSON text, or error text
  json value() const { return json::parse(text); }
};

// Calls the real dispatcher and waits for its one reply.
inline Reply call_on(desktop::App& app, const std::string& name, const json& args = json::object()) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<desktop::Outcome<std::string>> got;
  int replies = 0;
  desktop::dispatch(app, name, util::dump(args), [&](desktop::Outcome<std::string> a) {
    std::lock_guard l(m);
    ++replies;
    got = std::move(a);
    cv.notify_all();
  });
  std::unique_lock l(m);
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return got.has_value(); })) << name << " never answered";
  EXPECT_EQ(replies, 1);
  if (!got) return {};
  return got->has_value() ? Reply{true, got->value()} : Reply{false, got->error()};
}

class Desk {
 public:
  Desk() {
    data_dir = std::filesystem::path(tmp.path()) / "data";
    app.set_data_dir(data_dir);
    app.set_emitter(events.emitter());
    auto s = desktop::setup_app_state(app);
    EXPECT_TRUE(s.has_value()) << s.error();
    state = *s;
    // The start's clean-up opens the registry on its own thread; a test that then moves or removes the
    // data folder's files must not race it.
    if (state && state->start_clean_up.valid()) state->start_clean_up.wait();
  }

  // The jobs and turns a test started write into this desk's event log and data folder: they end
  // before those go (a thread held at an event is let go first).
  ~Desk() {
    events.release();
    EXPECT_TRUE(desktop::end_app_work(app, std::chrono::seconds(120))) << "a job or turn never ended";
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  Reply call(const std::string& name, const json& args = json::object()) { return call_on(app, name, args); }

  json ok(const std::string& name, const json& args = json::object()) {
    Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return r.ok ? r.value() : json();
  }

  // Polls the job's status until it is no longer running or paused.
  json wait_job(const std::string& job_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      json s = ok("hash_status", {{"jobId", job_id}});
      const std::string st = s.value("state", "");
      if (st != "running" && st != "paused") return s;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "job " << job_id << " never ended";
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::int64_t add_volume(const std::string& path) {
    return ok("volume_add", {{"path", path}})["id"].get<std::int64_t>();
  }

  // Scans and waits for the scan's end; answers the scan_finished payload.
  json scan(std::int64_t volume_id, const json& extra = json::object()) {
    json args = extra;
    args["volumeId"] = volume_id;
    const std::string id = ok("scan_start", args).get<std::string>();
    return events.scan_finished(id).payload;
  }

  testutil::TempDir tmp;
  std::filesystem::path data_dir;
  EventLog events;
  desktop::App app;
  std::shared_ptr<desktop::AppState> state;
};

inline void write(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace desktest
