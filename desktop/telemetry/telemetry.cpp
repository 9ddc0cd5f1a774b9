/*
 * Builds usage events as JSON and sends them by one of two ways: dispatch hands them to the
 * sender's queue, while post sends on the calling thread and is what the heartbeat thread uses.
 * Consent is tested when an event is built, and nullopt means there is nothing to send. Separate
 * mutexes guard the consent, the activity and the heartbeat flags. enter_screen takes settings_mu_
 * while it holds activity_mu_, so code that holds settings_mu_ must never take activity_mu_. Each
 * successful begin_heartbeat needs an end_heartbeat, which spawn_heartbeat and its loop arrange.
 */
#include "desktop/telemetry/telemetry.hpp"

#include <cmath>
#include <cstdint>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "desktop/telemetry/usage_files.hpp"
#include "util/private_file.hpp"
#include "varnholme/build_config.hpp"

namespace desktop::telemetry {

namespace {

// How recent the last input must be for a hidden application to count as in use.
constexpr std::chrono::seconds kRecentInput{60};

std::string user_agent(const std::string& version) {
  return fmt::format("Mozilla/5.0 ({}) {}/{}", "X11; Linux x86_64", "Varnholme", version);
}

}  // namespace

TelemetryConfig TelemetryConfig::from_build() {
  TelemetryConfig c;
  c.base_url = varnholme::build::analytics_url;
  c.site_id = varnholme::build::analytics_site_id;
  c.hostname = varnholme::build::analytics_hostname;
  c.version = varnholme::build::version;
  return c;
}

// The id and the consent are read once, here; later changes go through set_enabled, which writes
// the same usage file.
std::shared_ptr<Telemetry> Telemetry::create(const std::filesystem::path& data_dir, TelemetryConfig config) {
  std::string id = load_install_id(data_dir / install_id_file_name);
  const bool enabled = load_usage_enabled(data_dir / usage_file_name);
  return std::shared_ptr<Telemetry>(
      new Telemetry(std::move(config), data_dir / usage_file_name, std::move(id), enabled));
}

// An empty base URL becomes an empty endpoint, which makes the sender drop everything. sender_ is
// built from config_, not from the moved-from parameter, so config_ must be declared before it.
Telemetry::Telemetry(TelemetryConfig config, std::filesystem::path usage_path, std::string install_id, bool enabled)
    : config_(std::move(config)),
      usage_path_(std::move(usage_path)),
      install_id_(std::move(install_id)),
      settings_{enabled},
      sender_(SenderOptions{config_.base_url.empty() ? std::string() : config_.base_url + "/api/send",
                            user_agent(config_.version), config_.timeout, config_.queue_capacity}) {}

bool Telemetry::enabled() const {
  std::lock_guard lock(settings_mu_);
  return settings_.enabled;
}

Activity Telemetry::activity() const {
  std::lock_guard lock(activity_mu_);
  return activity_;
}

// Takes no lock: callers pass activity_ and hold activity_mu_ meanwhile. Without a name the "name"
// key is left out, which is how enter_screen makes a page view.
util::json Telemetry::build(std::optional<std::string_view> name, const Activity& a) const {
  util::json data = util::json::object();
  data["platform"] = "Linux";
  data["version"] = config_.version;
  util::json payload = util::json::object();
  payload["data"] = std::move(data);
  payload["hostname"] = config_.hostname;
  payload["id"] = install_id_;
  payload["language"] = "tr-TR";
  if (name) payload["name"] = std::string(*name);
  payload["screen"] = a.screen;
  payload["title"] = std::string(a.title);
  payload["url"] = std::string(a.url);
  payload["website"] = config_.site_id;
  util::json event = util::json::object();
  event["payload"] = std::move(payload);
  event["type"] = "event";
  return event;
}

std::optional<util::json> Telemetry::named_event(std::string_view name,
                                                 const std::vector<std::pair<std::string, std::string>>& props) const {
  if (!enabled()) return std::nullopt;
  std::lock_guard lock(activity_mu_);
  util::json event = build(name, activity_);
  util::json& data = event["payload"]["data"];
  // Written after the platform and version, so a property with either key replaces it, and the
  // last of two equal keys wins.
  for (const auto& [key, value] : props) data[key] = value;
  return event;
}

// A visible window is in use whatever the input. A hidden one is in use for 60 seconds after the
// last input: 59.9 seconds is cut to 59 and gives "heartbeat", 60 gives "alive", as does no
// recorded input.
std::optional<util::json> Telemetry::heartbeat(bool window_visible, Clock::time_point now) const {
  if (!enabled()) return std::nullopt;
  std::lock_guard lock(activity_mu_);
  bool in_use = window_visible;
  if (!in_use && activity_.last_activity) {
    const auto last = *activity_.last_activity;
    // An input stamped later than `now` counts as zero idle time instead of a negative one.
    const auto idle =
        now > last ? std::chrono::duration_cast<std::chrono::seconds>(now - last) : std::chrono::seconds(0);
    in_use = idle < kRecentInput;
  }
  return build(in_use ? "heartbeat" : "alive", activity_);
}

// The result of offer() is ignored, so an event that meets a full queue is lost silently.
void Telemetry::dispatch(std::optional<util::json> event) {
  if (!event) return;
  sender_.offer(util::dump(*event));
}

// Blocks until the post is over, so it belongs on a thread that may wait.
void Telemetry::post(const util::json& event) const { post_event(sender_.options(), util::dump(event)); }

std::optional<util::json> Telemetry::enter_screen(std::string_view url, std::string_view title, Clock::time_point now) {
  std::lock_guard lock(activity_mu_);
  activity_.url = url;
  activity_.title = title;
  activity_.last_activity = now;
  // The screen is recorded whatever the consent; only the page view depends on it.
  if (!enabled()) return std::nullopt;
  return build(std::nullopt, activity_);
}

void Telemetry::record_input(Clock::time_point now) {
  std::lock_guard lock(activity_mu_);
  activity_.last_activity = now;
}

void Telemetry::set_screen_size(std::string screen) {
  std::lock_guard lock(activity_mu_);
  activity_.screen = std::move(screen);
}

std::expected<UsageSettings, std::string> Telemetry::set_enabled(bool enabled) {
  // The file first: the consent in use is never one that is not stored.
  if (auto written = util::replace_private_file(usage_path_, usage_json(enabled)); !written)
    return std::unexpected(written.error());
  std::lock_guard lock(settings_mu_);
  settings_.enabled = enabled;
  return settings_;
}

// Refuses once a stop was asked for, so a stop that comes before the start still holds. The
// running flag is set before the thread exists, which makes a stop right after the start wait for
// it.
bool Telemetry::begin_heartbeat() {
  std::lock_guard lock(heartbeat_mu_);
  if (heartbeat_stop_) return false;
  heartbeat_running_ = true;
  return true;
}

// True when the period ran out and a beat is due, false on a stop. The flag is tested before
// sleeping, so an earlier stop returns at once, and a spurious wake-up does not shorten the
// period.
bool Telemetry::wait_beat(std::chrono::milliseconds period) {
  std::unique_lock lock(heartbeat_mu_);
  return !heartbeat_cv_.wait_for(lock, period, [this] { return heartbeat_stop_; });
}

// If this were left out on some way out of the thread, the unbounded stop_heartbeat() would wait
// forever.
void Telemetry::end_heartbeat() {
  {
    std::lock_guard lock(heartbeat_mu_);
    heartbeat_running_ = false;
  }
  heartbeat_cv_.notify_all();
}

// Waits for a beat under way as well, its post included. One condition variable carries both the
// stop request and the end of the loop, hence the predicates.
void Telemetry::stop_heartbeat() {
  std::unique_lock lock(heartbeat_mu_);
  heartbeat_stop_ = true;
  heartbeat_cv_.notify_all();
  heartbeat_cv_.wait(lock, [this] { return !heartbeat_running_; });
}

// False when the limit passed with the heartbeat still running. The stop flag stays set, so the
// loop ends after its current beat.
bool Telemetry::stop_heartbeat(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(heartbeat_mu_);
  heartbeat_stop_ = true;
  heartbeat_cv_.notify_all();
  return heartbeat_cv_.wait_for(lock, limit, [this] { return !heartbeat_running_; });
}

util::ordered_json to_json(const UsageSettings& s) {
  util::ordered_json j = util::ordered_json::object();
  j["enabled"] = s.enabled;
  return j;
}

void track(const App& app, std::string_view event, Props props) {
  auto t = app.state<Telemetry>();
  // Tested before the event is built, as without an endpoint it would only be dropped.
  if (!t || t->endpoint().empty()) return;
  t->dispatch(t->named_event(event, props));
}

// Sends a range in place of the exact count. Each limit belongs to the range above it: 9 gives
// "1-9", 10 gives "10-99" and 10000 gives "10k-100k".
std::string count_bucket(std::uint64_t n) {
  if (n == 0) return "0";
  if (n < 10) return "1-9";
  if (n < 100) return "10-99";
  if (n < 1000) return "100-999";
  if (n < 10000) return "1k-10k";
  if (n < 100000) return "10k-100k";
  if (n < 1000000) return "100k-1m";
  return "1m+";
}

// Decimal units: exactly 1,000,000,000 bytes is already "1-10GB".
std::string bytes_bucket(std::uint64_t b) {
  if (b == 0) return "0";
  if (b < 100000000ull) return "<100MB";
  if (b < 1000000000ull) return "100MB-1GB";
  if (b < 10000000000ull) return "1-10GB";
  if (b < 100000000000ull) return "10-100GB";
  if (b < 1000000000000ull) return "100GB-1TB";
  return "1TB+";
}

// In seconds: 59 gives "10-60s", 60 gives "1-5m", and 1800 gives "30m+".
std::string duration_bucket(std::uint64_t s) {
  if (s < 10) return "<10s";
  if (s < 60) return "10-60s";
  if (s < 300) return "1-5m";
  if (s < 1800) return "5-30m";
  return "30m+";
}

std::string logical_screen(const std::optional<MonitorInfo>& monitor) {
  // isnormal() refuses zero, NaN and infinity, so the division below has a usable divisor.
  if (!monitor || !std::isnormal(monitor->scale) || monitor->scale <= 0) return "0x0";
  // Saturating, as a size can only be a 32-bit unsigned number.
  const auto side = [&](double physical) -> std::uint32_t {
    // 3840 physical pixels at scale 1.5 give 2560.
    const double v = std::round(physical / monitor->scale);
    // Written as a negation so that NaN, for which every comparison is false, also ends as 0.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
  };
  return fmt::format("{}x{}", side(monitor->physical_width), side(monitor->physical_height));
}

// An unknown visibility counts as hidden, an unknown minimized state as not minimized.
bool any_window_visible(const std::vector<WindowView>& windows) {
  for (const auto& w : windows)
    if (w.visible.value_or(false) && !w.minimized.value_or(false)) return true;
  return false;
}

namespace {

// The wait comes first, so the first beat is sent one period after the start.
void heartbeat_loop(const std::shared_ptr<Telemetry>& t, const HeartbeatHost& host) {
  while (t->wait_beat(host.period)) {
    try {
      const bool visible = host.windows ? any_window_visible(host.windows()) : false;
      // Posted on this thread: beats never overlap, and the next sleep starts after the post.
      if (auto event = t->heartbeat(visible, Clock::now())) t->post(*event);
    } catch (...) {
      // A failed beat is skipped; the next one comes a period later.
    }
  }
  t->end_heartbeat();
}

}  // namespace

void spawn_heartbeat(std::shared_ptr<Telemetry> telemetry, HeartbeatHost host) {
  std::optional<MonitorInfo> monitor;
  try {
    if (host.primary_monitor) monitor = host.primary_monitor();
  } catch (...) {
    monitor.reset();
  }
  // Set before the thread starts, so the first beat carries it; without a usable monitor it is
  // "0x0".
  telemetry->set_screen_size(logical_screen(monitor));
  // Without an analytics server a beat could only be built and thrown away.
  if (telemetry->endpoint().empty() || !telemetry->begin_heartbeat()) return;
  try {
    // The thread holds its own shared_ptr, so the Telemetry outlives the caller's copy. Being
    // detached it cannot be joined, and stop_heartbeat relies on the running flag instead.
    std::thread([telemetry, host = std::move(host)] {
      try {
        heartbeat_loop(telemetry, host);
      } catch (...) {
        telemetry->end_heartbeat();  // the application goes on without a heartbeat
      }
    }).detach();
  } catch (const std::system_error&) {
    telemetry->end_heartbeat();  // the application runs without a heartbeat
  }
}

// A path outside the route table sends nothing and leaves the recorded screen as it was.
void telemetry_screen(Telemetry& t, std::string_view path) {
  for (const Route& r : routes) {
    if (r.path != path) continue;
    t.dispatch(t.enter_screen(r.path, r.title, Clock::now()));
    return;
  }
}

void telemetry_activity(Telemetry& t) { t.record_input(Clock::now()); }

namespace {

// At most 20 letters, digits, dots and dashes; an empty text passes.
bool acceptable_version(std::string_view to) {
  if (to.size() > 20) return false;
  for (char c : to) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void telemetry_update(const App& app, std::string_view outcome, std::string_view to, bool mandatory) {
  // An outcome other than these two has no event name and is ignored.
  const char* name = outcome == "install" ? "update-install" : outcome == "failed" ? "update-failed" : nullptr;
  if (!name || !acceptable_version(to)) return;
  track(app, name, {{"to", std::string(to)}, {"mandatory", mandatory ? "yes" : "no"}});
}

UsageSettings usage_settings_get(const Telemetry& t) { return UsageSettings{t.enabled()}; }

std::expected<UsageSettings, std::string> usage_settings_set(Telemetry& t, bool enabled) {
  return t.set_enabled(enabled);
}

}  // namespace desktop::telemetry
