/*
 * Drives the usage reporting end to end: commands and track calls go through a real desktop core,
 * one sender thread posts the events, and a loopback receiver keeps the requests in arrival order
 * for the assertions. A fixture writes the install id and any stored consent first, then creates
 * the Telemetry and registers it with the app; until that is done, events go nowhere. Absence is
 * shown by sending a last event called marker: sending is in order, so anything wrongly sent
 * earlier would arrive before it. Other tests need no network and check the banding, heartbeat
 * naming and screen size rules directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/telemetry/telemetry.hpp"
#include "desktop/tests/analytics_receiver.hpp"
#include "desktop/tests/desk_fixture.hpp"

using namespace std::chrono_literals;
using desktest::AnalyticsReceiver;
using desktest::Desk;
using desktop::telemetry::Telemetry;
using util::json;
namespace tel = desktop::telemetry;

namespace {

// Written to the install_id file before start-up and expected back as the payload's "id", which
// shows that the stored id is read and not replaced by a new one.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kSite = "0d6a1a4e-58f4-4c57-9a1c-6f3b4e1e2a77";

// An empty `base_url` gives a Telemetry that still keeps its state and builds heartbeats but posts
// nothing; tests that look at local behaviour alone pass "".
desktop::telemetry::TelemetryConfig config_for(const std::string& base_url) {
  desktop::telemetry::TelemetryConfig c;
  c.base_url = base_url;
  c.site_id = kSite;
  c.hostname = "varnholme.test";
  c.version = "0.1.9";
  return c;
}

// Linux lists one directory per live thread under /proc/self/task. The count covers the whole
// process, so the tests take a baseline and compare against it instead of expecting a fixed
// number.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A real desktop core whose Telemetry posts to a loopback receiver.
struct Usage {
  // Both files must be in place before start(), because Telemetry::create reads the data folder.
  // An empty `usage_json` writes no usage.json at all, which is the state of a first run and gives
  // the default consent.
  explicit Usage(AnalyticsReceiver::Mode mode = AnalyticsReceiver::Mode::Answer, std::string usage_json = "")
      : receiver(mode) {
    desktest::write(desk.data_dir / "install_id", kId);
    if (!usage_json.empty()) desktest::write(desk.data_dir / "usage.json", usage_json);
  }
  // The app and the fixture share one Telemetry, so a test can look at `activity()` on the same
  // object that the commands change. It is separate from the constructor so that a test can take a
  // thread count first or pass its own config.
  std::shared_ptr<Telemetry> start(desktop::telemetry::TelemetryConfig config) {
    telemetry = Telemetry::create(desk.data_dir, std::move(config));
    desk.app.manage(telemetry);
    return telemetry;
  }
  std::shared_ptr<Telemetry> start() { return start(config_for(receiver.base_url())); }
  // Blocks until i + 1 requests have arrived, then parses request i, so indexes follow arrival
  // order. It says nothing about later requests; a test that needs an exact count checks the size
  // of what wait_for returned.
  json payload(std::size_t i) { return json::parse(receiver.wait_for(i + 1).at(i).body)["payload"]; }

  // Members are destroyed in reverse order, so the receiver outlives the desk and the Telemetry
  // that post to it.
  AnalyticsReceiver receiver;
  Desk desk;
  std::shared_ptr<Telemetry> telemetry;
};

}  // namespace

// Each band includes its lower edge and excludes its upper one: 99'999'999 bytes is still "<100MB"
// and 100'000'000 is "100MB-1GB". Sizes are decimal, not powers of 1024. Zero has a band of its
// own for bytes and counts, but a duration of 0 falls into "<10s".
TEST(TelemetryBuckets, BandsAtTheirEdges) {
  struct Case {
    std::string (*bucket)(std::uint64_t);
    std::uint64_t value;
    const char* band;
  } cases[] = {
      {tel::bytes_bucket, 0, "0"},
      {tel::bytes_bucket, 1, "<100MB"},
      {tel::bytes_bucket, 99'999'999, "<100MB"},
      {tel::bytes_bucket, 100'000'000, "100MB-1GB"},
      {tel::bytes_bucket, 1'000'000'000, "1-10GB"},
      {tel::bytes_bucket, 10'000'000'000, "10-100GB"},
      {tel::bytes_bucket, 999'999'999'999, "100GB-1TB"},
      {tel::bytes_bucket, 1'000'000'000'000, "1TB+"},
      {tel::count_bucket, 0, "0"},
      {tel::count_bucket, 9, "1-9"},
      {tel::count_bucket, 10, "10-99"},
      {tel::count_bucket, 999, "100-999"},
      {tel::count_bucket, 9'999, "1k-10k"},
      {tel::count_bucket, 10'000, "10k-100k"},
      {tel::count_bucket, 999'999, "100k-1m"},
      {tel::count_bucket, 1'000'000, "1m+"},
      {tel::duration_bucket, 0, "<10s"},
      {tel::duration_bucket, 9, "<10s"},
      {tel::duration_bucket, 10, "10-60s"},
      {tel::duration_bucket, 59, "10-60s"},
      {tel::duration_bucket, 60, "1-5m"},
      {tel::duration_bucket, 300, "5-30m"},
      {tel::duration_bucket, 1'799, "5-30m"},
      {tel::duration_bucket, 1'800, "30m+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.bucket(c.value), c.band);
  }
}

// The whole body is compared as text, so key order and spacing count too. A repeated property
// keeps its last value: "trash" is given as "0" and then "1-9", and "1-9" is sent. Before a screen
// has been reported, the event carries "/", "Home" and "0x0".
TEST(TelemetryEvents, ANamedEventIsPostedAsSortedCompactJsonWithALinuxUserAgent) {
  Usage u;
  u.start();
  tel::track(u.desk.app, "draft-created", {{"actions", tel::count_bucket(3)}, {"trash", "0"}, {"trash", "1-9"}});
  const auto got = u.receiver.wait_for(1).at(0);
  EXPECT_EQ(got.path, "/api/send");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64) Varnholme/0.1.9");
  EXPECT_EQ(got.body,
            std::string(R"({"payload":{"data":{"actions":"1-9","platform":"Linux","trash":"1-9","version":"0.1.9"},)") +
                R"("hostname":"varnholme.test","id":")" + kId +
                R"(","language":"tr-TR","name":"draft-created","screen":"0x0","title":"Home","url":"/",)" +
                R"("website":")" + kSite + R"("},"type":"event"})");
}

// Compares the whole data object, so an extra key would fail as well as a missing one.
TEST(TelemetryEvents, AnEventWithoutPropertiesCarriesOnlyPlatformAndVersion) {
  Usage u;
  u.start();
  tel::track(u.desk.app, "draft-approved", {});
  EXPECT_EQ(u.payload(0)["data"], json({{"platform", "Linux"}, {"version", "0.1.9"}}));
}

// Adding a volume through the command sends folder-added by itself. The marker is tracked after it
// and must arrive second, which holds because one sender takes events in the order they were
// queued.
TEST(TelemetryEvents, TheCommandsEventsArriveInOrderFromTheOneSender) {
  Usage u;
  u.start();
  testutil::TempDir folder;
  u.desk.add_volume(folder.path());
  tel::track(u.desk.app, "marker", {});
  EXPECT_EQ(u.payload(0)["name"], "folder-added");
  EXPECT_EQ(u.payload(0)["data"]["volume"], "internal");
  EXPECT_EQ(u.payload(1)["name"], "marker");
}

// The two entry points differ when no Telemetry is managed: track does nothing and starts no
// thread, while a command that needs the state fails with a message naming the field and the
// command.
TEST(TelemetryEvents, NothingHappensBeforeTelemetryIsRegistered) {
  Desk desk;
  const std::size_t before = thread_count();
  tel::track(desk.app, "draft-approved", {});
  EXPECT_EQ(thread_count(), before);
  const auto r = desk.call("telemetry_screen", {{"path", "/items"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "state not managed for field `telemetry` on command `telemetry_screen`. You must call `.manage()` before "
            "using this command");
}

// A page view differs from a named event by lacking the "name" key altogether. Reporting a screen
// also counts as user activity, so `last_activity` is set.
TEST(TelemetryScreens, AKnownScreenIsRecordedAndSentAsAPageViewWithoutAName) {
  Usage u;
  u.start();
  EXPECT_TRUE(u.desk.call("telemetry_screen", {{"path", "/items"}}).ok);
  const json view = u.payload(0);
  EXPECT_FALSE(view.contains("name"));
  EXPECT_EQ(view["url"], "/items");
  EXPECT_EQ(view["title"], "Items");
  EXPECT_TRUE(u.telemetry->activity().last_activity.has_value());
  // Later events carry the screen the user is on.
  tel::track(u.desk.app, "draft-approved", {});
  EXPECT_EQ(u.payload(1)["url"], "/items");
  EXPECT_EQ(u.payload(1)["title"], "Items");
}

// Waiting for each post before the next route keeps index i in step with the table row and keeps
// the queue from filling up.
TEST(TelemetryScreens, EveryRowOfTheRouteTableIsRecognised) {
  Usage u;
  u.start();
  std::size_t i = 0;
  for (const auto& route : tel::routes) {
    SCOPED_TRACE(route.path);
    tel::telemetry_screen(*u.telemetry, route.path);
    EXPECT_EQ(u.payload(i)["url"], std::string(route.path));
    EXPECT_EQ(u.payload(i)["title"], std::string(route.title));
    ++i;
  }
}

// Paths are matched exactly: a different case, a trailing slash, a missing leading slash and an
// empty string are all unknown. The command still answers ok, but neither the url nor the last
// activity moves.
TEST(TelemetryScreens, AnyOtherPathChangesNothingAndSendsNothing) {
  Usage u;
  u.start();
  for (const char* path : {"/Items", "/items/", "/nowhere", "", "items"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(u.desk.call("telemetry_screen", {{"path", path}}).ok);
    EXPECT_EQ(u.telemetry->activity().url, "/");
    EXPECT_FALSE(u.telemetry->activity().last_activity.has_value());
  }
  // The marker is the only request received, so none of the five paths above put an event in front
  // of it.
  tel::track(u.desk.app, "marker", {});
  const auto got = u.receiver.wait_for(1);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got.at(0).body)["payload"]["name"], "marker");
}

// Input updates the activity time that the heartbeat looks at, and the command answers null. The
// marker arriving as the first request shows that nothing was posted for the input.
TEST(TelemetryActivity, InputIsRecordedWithoutAnEvent) {
  Usage u;
  u.start();
  EXPECT_EQ(u.desk.call("telemetry_activity").text, "null");
  EXPECT_TRUE(u.telemetry->activity().last_activity.has_value());
  tel::track(u.desk.app, "marker", {});
  EXPECT_EQ(u.payload(0)["name"], "marker");
}

// The outcome must be exactly "install" or "failed". A version may have up to 20 characters, so
// twenty 1s pass and twenty-one are dropped; '+', a space and a non-ASCII letter are refused too,
// while an empty version is accepted. A dropped report still answers null, so the caller sees no
// difference.
TEST(TelemetryUpdate, OnlyTheTwoOutcomesWithAPlainVersionAreSent) {
  Usage u;
  u.start();
  struct Case {
    const char* outcome;
    std::string to;
    bool sent;
  } cases[] = {
      {"Install", "1.2.3", false},
      {"installed", "1.2.3", false},
      {"install", std::string(21, '1'), false},
      {"install", "1.2.3+build", false},
      {"install", "1.2 3", false},
      {"install", "1.2.ç", false},
      {"install", std::string(20, '1'), true},
      {"install", "1.2.3", true},
      {"failed", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " " + c.to);
    EXPECT_EQ(u.desk.call("telemetry_update", {{"outcome", c.outcome}, {"to", c.to}, {"mandatory", true}}).text,
              "null");
  }
  tel::track(u.desk.app, "marker", {});
  // Three rows of the table are sent and the marker makes four; a refused row that slipped through
  // would shift the indexes checked below.
  const auto got = u.receiver.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  const json first = json::parse(got[0].body)["payload"];
  EXPECT_EQ(first["name"], "update-install");
  EXPECT_EQ(first["data"]["to"], std::string(20, '1'));
  EXPECT_EQ(first["data"]["mandatory"], "yes");
  EXPECT_EQ(json::parse(got[1].body)["payload"]["data"]["to"], "1.2.3");
  const json failed = json::parse(got[2].body)["payload"];
  EXPECT_EQ(failed["name"], "update-failed");
  EXPECT_EQ(failed["data"], json({{"mandatory", "yes"}, {"platform", "Linux"}, {"to", ""}, {"version", "0.1.9"}}));
  EXPECT_EQ(json::parse(got[3].body)["payload"]["name"], "marker");
}

// With no usage.json the consent is on. Turning it off writes one line of JSON, readable and
// writable by the owner alone, and a second Telemetry on the same folder starts with it off.
TEST(TelemetryConsent, OnByDefaultAndStoredBeforeItApplies) {
  Usage u;
  u.start();
  EXPECT_EQ(u.desk.call("usage_settings_get").text, R"({"enabled":true})");
  EXPECT_EQ(u.desk.call("usage_settings_set", {{"enabled", false}}).text, R"({"enabled":false})");
  EXPECT_EQ(u.desk.call("usage_settings_get").text, R"({"enabled":false})");
  std::ifstream in(u.desk.data_dir / "usage.json");
  std::string stored;
  std::getline(in, stored);
  EXPECT_EQ(stored, R"({"enabled":false})");
  EXPECT_EQ(std::filesystem::status(u.desk.data_dir / "usage.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A later start reads it back.
  EXPECT_FALSE(Telemetry::create(u.desk.data_dir, config_for(""))->enabled());
}

// Consent is off from the stored file before start-up. Events, update reports and heartbeats are
// then dropped, not queued: after it is turned on, the marker is the first and only request. The
// screen is still recorded, so later events can carry the right url.
TEST(TelemetryConsent, WhileOffNothingIsSentButTheScreenIsStillRecorded) {
  Usage u(AnalyticsReceiver::Mode::Answer, R"({"enabled":false})");
  u.start();
  const std::size_t before = thread_count();
  tel::track(u.desk.app, "draft-approved", {});
  EXPECT_TRUE(u.desk.call("telemetry_screen", {{"path", "/duplicates"}}).ok);
  EXPECT_TRUE(u.desk.call("telemetry_update", {{"outcome", "install"}, {"to", "1.0.0"}, {"mandatory", false}}).ok);
  EXPECT_EQ(u.telemetry->heartbeat(true, desktop::telemetry::Clock::now()), std::nullopt);
  EXPECT_EQ(thread_count(), before) << "no sender thread while consent is off";
  EXPECT_EQ(u.telemetry->activity().url, "/duplicates");
  EXPECT_EQ(u.telemetry->activity().title, "Duplicates");

  EXPECT_TRUE(u.desk.call("usage_settings_set", {{"enabled", true}}).ok);
  tel::track(u.desk.app, "marker", {});
  const auto got = u.receiver.wait_for(1);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got.at(0).body)["payload"]["name"], "marker");
  EXPECT_EQ(u.receiver.connections(), 1);
}

// With the data folder gone the write fails with ENOENT. The new value takes effect after it has
// been stored, so the old consent stays on and the caller gets the system's error text.
TEST(TelemetryConsent, AFailedWriteAnswersTheErrorAndKeepsTheConsent) {
  Usage u;
  u.start();
  std::filesystem::remove_all(u.desk.data_dir);
  const auto r = u.desk.call("usage_settings_set", {{"enabled", false}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "No such file or directory (os error 2)");
  EXPECT_EQ(u.desk.call("usage_settings_get").text, R"({"enabled":true})");
}

// A missing argument and one of the wrong type both fail the command: "no" is text, not a boolean,
// and the update report lacks "mandatory".
TEST(TelemetryConsent, ArgumentsAreRequired) {
  Usage u;
  u.start();
  EXPECT_FALSE(u.desk.call("usage_settings_set").ok);
  EXPECT_FALSE(u.desk.call("usage_settings_set", {{"enabled", "no"}}).ok);
  EXPECT_FALSE(u.desk.call("telemetry_update", {{"outcome", "install"}, {"to", "1.0.0"}}).ok);
  EXPECT_FALSE(u.desk.call("telemetry_screen").ok);
}

// A visible window or input less than 60 s old gives "heartbeat"; at exactly 60 s it is "alive".
// Input stamped after the beat, here by 5 s, counts as recent. The time is passed in, so the edges
// don't depend on how fast the test runs.
TEST(TelemetryHeartbeat, TheNameFollowsTheWindowAndTheLastInput) {
  const auto now = desktop::telemetry::Clock::now();
  struct Case {
    const char* what;
    bool visible;
    std::optional<std::chrono::seconds> input_ago;
    const char* name;
  } cases[] = {
      {"no window, no input since start-up", false, std::nullopt, "alive"},
      {"input 59 s ago", false, 59s, "heartbeat"},
      {"input 60 s ago", false, 60s, "alive"},
      {"input later than the beat", false, -5s, "heartbeat"},
      {"a visible window", true, std::nullopt, "heartbeat"},
      {"a visible window, old input", true, 600s, "heartbeat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    auto t = Telemetry::create(tmp.path(), config_for(""));
    if (c.input_ago) t->record_input(now - *c.input_ago);
    const auto beat = t->heartbeat(c.visible, now);
    ASSERT_TRUE(beat.has_value());
    EXPECT_EQ((*beat)["payload"]["name"], c.name);
    EXPECT_EQ((*beat)["payload"]["data"], json({{"platform", "Linux"}, {"version", "0.1.9"}}));
  }
}

// The two unknowns are read in opposite ways: unknown visibility counts as not visible, unknown
// minimised as not minimised. One window that qualifies is enough.
TEST(TelemetryHeartbeat, AWindowCountsOnlyWhenVisibleAndNotMinimised) {
  using W = desktop::telemetry::WindowView;
  struct Case {
    const char* what;
    std::vector<W> windows;
    bool visible;
  } cases[] = {
      {"no window", {}, false},
      {"hidden", {W{false, false}}, false},
      {"visible", {W{true, false}}, true},
      {"visible but minimised", {W{true, true}}, false},
      {"visible, minimised unknown", {W{true, std::nullopt}}, true},
      {"visibility unknown", {W{std::nullopt, false}}, false},
      {"one of two", {W{true, true}, W{true, false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tel::any_window_visible(c.windows), c.visible);
  }
}

// Physical size is divided by the scale and rounded: 1001/2 = 500.5 gives 501, and 2560/1.5 =
// 1706.67 gives 1707. No monitor, or a scale that is zero, negative, infinite or NaN, gives "0x0".
// So does the smallest denormal, since dividing by it overflows to infinity.
TEST(TelemetryHeartbeat, TheScreenIsTheMonitorsLogicalSize) {
  using M = desktop::telemetry::MonitorInfo;
  struct Case {
    std::optional<M> monitor;
    const char* screen;
  } cases[] = {
      {M{2880, 1800, 2}, "1440x900"},
      {M{1920, 1080, 1}, "1920x1080"},
      {M{1001, 751, 2}, "501x376"},
      {M{2560, 1600, 1.5}, "1707x1067"},
      {std::nullopt, "0x0"},
      {M{1920, 1080, 0}, "0x0"},
      {M{1920, 1080, -1}, "0x0"},
      {M{1920, 1080, std::numeric_limits<double>::infinity()}, "0x0"},
      {M{1920, 1080, std::numeric_limits<double>::quiet_NaN()}, "0x0"},
      {M{1920, 1080, std::numeric_limits<double>::denorm_min()}, "0x0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    EXPECT_EQ(tel::logical_screen(c.monitor), c.screen);
  }
}

// The host's callbacks stand in for the real window system, and a 20 ms period makes two beats
// arrive quickly.
TEST(TelemetryHeartbeat, TheThreadBeatsEveryPeriodWithTheScreenSize) {
  Usage u;
  u.start();
  desktop::telemetry::HeartbeatHost host;
  host.primary_monitor = [] { return desktop::telemetry::MonitorInfo{2880, 1800, 2}; };
  host.windows = [] { return std::vector<desktop::telemetry::WindowView>{{true, false}}; };
  host.period = 20ms;
  tel::spawn_heartbeat(u.telemetry, host);
  const auto beats = u.receiver.wait_for(2);
  // Stopped before the assertions, because a failing ASSERT leaves the test at once and would skip
  // it.
  u.telemetry->stop_heartbeat();
  ASSERT_GE(beats.size(), 2u);
  for (const auto& beat : beats) {
    const json p = json::parse(beat.body)["payload"];
    EXPECT_EQ(p["name"], "heartbeat");
    EXPECT_EQ(p["screen"], "1440x900");
    EXPECT_EQ(p["url"], "/");
  }
}

// The one window is visible but minimised, so it doesn't count, and no input was recorded. The
// missing monitor gives "0x0".
TEST(TelemetryHeartbeat, WithoutAWindowOrInputTheBeatSaysAlive) {
  Usage u;
  u.start();
  desktop::telemetry::HeartbeatHost host;
  host.primary_monitor = [] { return std::optional<desktop::telemetry::MonitorInfo>(); };
  host.windows = [] { return std::vector<desktop::telemetry::WindowView>{{true, true}}; };
  host.period = 20ms;
  tel::spawn_heartbeat(u.telemetry, host);
  const json p = u.payload(0);
  u.telemetry->stop_heartbeat();
  EXPECT_EQ(p["name"], "alive");
  EXPECT_EQ(p["screen"], "0x0");
}

// The baseline is taken before start(), so a thread started by creation, by the heartbeat or by an
// event would show up.
TEST(TelemetryDelivery, AnEmptyAnalyticsUrlMeansNoThreadAndNoConnection) {
  Usage u;
  const std::size_t before = thread_count();
  u.start(config_for(""));
  desktop::telemetry::HeartbeatHost host;
  host.primary_monitor = [] { return desktop::telemetry::MonitorInfo{1920, 1080, 1}; };
  host.period = 1ms;
  tel::spawn_heartbeat(u.telemetry, host);
  tel::track(u.desk.app, "draft-approved", {});
  EXPECT_TRUE(u.desk.call("telemetry_screen", {{"path", "/settings"}}).ok);
  // With consent on, heartbeat() builds a payload even without a url, so the dereference holds;
  // post() then has to drop it.
  u.telemetry->post(*u.telemetry->heartbeat(true, desktop::telemetry::Clock::now()));
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(u.receiver.connections(), 0);
  // The monitor's size is recorded even though no heartbeat thread runs.
  EXPECT_EQ(u.telemetry->activity().screen, "1920x1080");
}

// 250 events meet a queue of 4 and a receiver that gives no reply. The calls must still return,
// with at most one thread more than before.
TEST(TelemetryDelivery, AReceiverThatNeverAnswersCostsOneThreadAndNeverBlocksTheCaller) {
  Usage u(AnalyticsReceiver::Mode::Silent);
  const std::size_t before = thread_count();
  auto config = config_for(u.receiver.base_url());
  config.timeout = 500ms;
  config.queue_capacity = 4;
  u.start(config);
  for (int i = 0; i < 200; ++i) tel::track(u.desk.app, "draft-approved", {});
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(u.desk.call("telemetry_screen", {{"path", "/chat"}}).ok);
  // Waits until the sender has connected, so the thread count below is taken while it is at work.
  u.receiver.wait_for_connections(1);
  EXPECT_LE(thread_count(), before + 1);
  EXPECT_EQ(u.desk.call("usage_settings_get").text, R"({"enabled":true})");
}
