#pragma once
// Usage telemetry: the user's consent, the installation id, what the user is looking at, and the
// usage events (named events with bucketed properties, page views, the heartbeat) posted to an
// analytics server that takes Umami's event API. Nothing is sent while consent is off, and nothing
// at all (no connection) when the build's analytics URL is empty.
//
// Thread: every function may be called from any thread. Locks: `settings` and `activity` are two
// mutexes; the only place that holds both is telemetry_screen (activity, then settings). No lock is
// held while an event is posted, and no caller ever waits on the network.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/app.hpp"
#include "desktop/telemetry/sender.hpp"
#include "util/json.hpp"

namespace desktop::telemetry {

using Clock = std::chrono::steady_clock;

struct UsageSettings {
  bool enabled = true;
};

// What the user currently sees; `url` and `title` are always one row of routes.
struct Activity {
  std::string screen = "0x0";  // logical size of the primary monitor, "{width}x{height}"
  std::optional<Clock::time_point> last_activity;
  std::string_view url = "/";
  std::string_view title = "Home";
};

// Fixed values of the build; tests give their own (a loopback receiver, short time-outs).
struct TelemetryConfig {
  std::string base_url;  // the analytics server; events go to base_url + "/api/send"; empty: none
  std::string site_id;   // sent as "website"
  std::string hostname;  // sent as "hostname"
  std::string version;
  std::chrono::milliseconds timeout{5000};
  std::size_t queue_capacity = 16;

  static TelemetryConfig from_build();
};

class Telemetry {
 public:
  // Reads (or makes and writes) "install_id" and reads "usage.json" in the data directory. Never fails.
  static std::shared_ptr<Telemetry> create(const std::filesystem::path& data_dir,
                                           TelemetryConfig config = TelemetryConfig::from_build());
  // Drops the events still queued and waits for a post under way (at most one time-out).
  ~Telemetry() = default;

  const std::string& endpoint() const { return sender_.options().endpoint; }
  const std::string& install_id() const { return install_id_; }
  const std::string& version() const { return config_.version; }
  const std::filesystem::path& usage_path() const { return usage_path_; }

  bool enabled() const;
  Activity activity() const;

  // The named event with its properties (a later key replaces an earlier one), built from the
  // current activity; none while consent is off.
  std::optional<util::json> named_event(std::string_view name,
                                        const std::vector<std::pair<std::string, std::string>>& props) const;
  // The heartbeat event for this instant: "heartbeat" while a window shows or input came within
  // the last 60 s, otherwise "alive"; none while consent is off.
  std::optional<util::json> heartbeat(bool window_visible, Clock::time_point now) const;

  // Hands the event to the sender thread and returns at once; dropped when the queue is full.
  void dispatch(std::optional<util::json> event);
  // Posts the event on the calling thread and waits for the answer or the time-out.
  void post(const util::json& event) const;

  // Activity. The screen becomes `route` and input is recorded; answers the page view while consent is on.
  std::optional<util::json> enter_screen(std::string_view url, std::string_view title, Clock::time_point now);
  void record_input(Clock::time_point now);
  void set_screen_size(std::string screen);
  // Writes "usage.json", then changes the consent in use; the write's I/O error text on failure.
  std::expected<UsageSettings, std::string> set_enabled(bool enabled);

  // The heartbeat loop's life: begin (false when already stopped), wait one period (false when
  // stopped meanwhile), end. stop_heartbeat ends the loop and waits until it has left, at most
  // `limit` (a beat under way may wait for the window and its post); true when it has left. The
  // application stops it when it quits.
  bool begin_heartbeat();
  bool wait_beat(std::chrono::milliseconds period);
  void end_heartbeat();
  void stop_heartbeat();
  bool stop_heartbeat(std::chrono::steady_clock::duration limit);

 private:
  Telemetry(TelemetryConfig config, std::filesystem::path usage_path, std::string install_id, bool enabled);

  util::json build(std::optional<std::string_view> name, const Activity& activity) const;

  const TelemetryConfig config_;
  const std::filesystem::path usage_path_;
  const std::string install_id_;

  mutable std::mutex settings_mu_;
  UsageSettings settings_;
  mutable std::mutex activity_mu_;
  Activity activity_;

  std::mutex heartbeat_mu_;
  std::condition_variable heartbeat_cv_;
  bool heartbeat_running_ = false;
  bool heartbeat_stop_ = false;

  EventSender sender_;
};

// ---- what the shell tells the heartbeat ----

// One window as the shell sees it; an empty answer means the question failed.
struct WindowView {
  std::optional<bool> visible;
  std::optional<bool> minimized;
};

struct MonitorInfo {
  double physical_width = 0;
  double physical_height = 0;
  double scale = 0;
};

struct HeartbeatHost {
  // Asked once, on the calling thread of spawn_heartbeat; none when there is no primary monitor.
  std::function<std::optional<MonitorInfo>()> primary_monitor;
  // Asked from the heartbeat thread before each beat.
  std::function<std::vector<WindowView>()> windows;
  std::chrono::milliseconds period{60000};
};

using Props = std::vector<std::pair<std::string, std::string>>;

struct Route {
  std::string_view path;
  std::string_view title;
};
// The only screens that are recorded and reported.
inline constexpr Route routes[] = {
    {"/", "Home"}, {"/items", "Items"}, {"/duplicates", "Duplicates"}, {"/settings", "Settings"}, {"/chat", "Chat"}};

// Sends the named event through the registered Telemetry while consent is on; without one, nothing.
// Never reports an error and never waits on the network.
void track(const App& app, std::string_view event, Props props);

// Counts, bytes and durations leave the process only as bands.
std::string count_bucket(std::uint64_t count);
std::string bytes_bucket(std::uint64_t bytes);
std::string duration_bucket(std::uint64_t seconds);

// "{w}x{h}" of the monitor's logical size (physical / scale, halves rounded away from zero);
// "0x0" without a monitor or with a scale that is not a positive normal number.
std::string logical_screen(const std::optional<MonitorInfo>& monitor);
// True when some window is visible and not minimised; a failed question counts against it, except
// a failed "minimised?" of a visible window, which counts as not minimised.
bool any_window_visible(const std::vector<WindowView>& windows);

// Records the primary monitor's size, then starts the heartbeat thread, which holds its own reference
// and beats every `host.period` for the life of the process. No thread when nothing can be sent.
void spawn_heartbeat(std::shared_ptr<Telemetry> telemetry, HeartbeatHost host);

// ---- the five commands ----

// An exact path of the route table becomes the current screen (and a page view while consent is
// on); any other path is ignored.
void telemetry_screen(Telemetry& t, std::string_view path);
void telemetry_activity(Telemetry& t);
// "install" -> "update-install", "failed" -> "update-failed"; `to` must be at most 20 characters of
// A-Z a-z 0-9 . -; anything else sends nothing.
void telemetry_update(const App& app, std::string_view outcome, std::string_view to, bool mandatory);
UsageSettings usage_settings_get(const Telemetry& t);
// Writes "usage.json" first, then changes the consent in use. Error: the write's I/O error text.
std::expected<UsageSettings, std::string> usage_settings_set(Telemetry& t, bool enabled);

util::ordered_json to_json(const UsageSettings& s);

}  // namespace desktop::telemetry
