#pragma once
// The application object the commands and job threads see: the data directory, the event emitter the
// shell installs, and managed state looked up by type. App is a cheap handle: copies share one state,
// so a detached job thread keeps what it needs alive by holding a copy.
//
// Thread: every member may be called from any thread (job threads, pool workers, the main thread).
// The data directory is set once before any command runs; states and the emitter are guarded inside.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/json.hpp"

namespace desktop {

// Delivers one event (name, compact JSON payload) to every window. Returns false when it could not
// be delivered; callers drop such events and go on.
using Emitter = std::function<bool(const std::string& name, const std::string& payload_json)>;

namespace detail {
// One address per type, usable with incomplete types (the telemetry state is declared elsewhere).
template <class T>
inline const char state_key = 0;
}  // namespace detail

class App {
 public:
  App();
  explicit App(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const;
  // Set once by start-up, before any command runs.
  void set_data_dir(std::filesystem::path dir);

  void set_emitter(Emitter emitter);
  // Writes the payload compactly and hands it to the emitter; false when no emitter is installed or
  // the emitter failed. Never throws. Thread: any; the emitter hands the event to the main thread.
  bool emit(const std::string& name, const util::ordered_json& payload) const;
  bool emit_text(const std::string& name, const std::string& payload_json) const;

  // Registers a state under its type. The first registration wins, as a second one of the same type
  // would silently replace what running commands already hold; answers false when one was there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return put(&detail::state_key<T>, std::shared_ptr<void>(std::move(value)));
  }

  // The registered state of that type, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get(&detail::state_key<T>));
  }

  // Two handles are the same application when they share their state.
  bool same_as(const App& other) const { return inner_ == other.inner_; }

 private:
  struct Inner;
  bool put(const void* key, std::shared_ptr<void> value);
  std::shared_ptr<void> get(const void* key) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace desktop
