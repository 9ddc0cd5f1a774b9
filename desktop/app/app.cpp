/*
 * Keeps the state behind the App handles in one shared block: a directory, an emitter and a map of
 * type-erased states. The emitter and the map have separate locks, so sending an event does not
 * wait for a state lookup. The directory has no lock and relies on being set before other threads
 * read it.
 */
#include "desktop/app/app.hpp"

#include <cstdio>

namespace desktop {

struct App::Inner {
  std::filesystem::path data_dir;

  mutable std::mutex emitter_mutex;
  std::shared_ptr<const Emitter> emitter;

  mutable std::shared_mutex states_mutex;
  // Each shared_ptr<void> keeps the deleter it was created with, so erasing the type does not lose
  // the right destructor.
  std::unordered_map<const void*, std::shared_ptr<void>> states;
};

App::App() : inner_(std::make_shared<Inner>()) {}

App::App(std::filesystem::path data_dir) : App() { inner_->data_dir = std::move(data_dir); }

const std::filesystem::path& App::data_dir() const { return inner_->data_dir; }

void App::set_data_dir(std::filesystem::path dir) { inner_->data_dir = std::move(dir); }

void App::set_emitter(Emitter emitter) {
  // An empty function becomes null, so one null test in emit_text covers it.
  auto shared = emitter ? std::make_shared<const Emitter>(std::move(emitter)) : nullptr;
  std::lock_guard lock(inner_->emitter_mutex);
  inner_->emitter = std::move(shared);
}

bool App::emit_text(const std::string& name, const std::string& payload_json) const {
  std::shared_ptr<const Emitter> emitter;
  {
    std::lock_guard lock(inner_->emitter_mutex);
    // This copy keeps the emitter alive through the call, even if set_emitter replaces it
    // meanwhile.
    emitter = inner_->emitter;
  }
  if (!emitter) return false;
  // The emitter runs outside the lock: a slow window must not hold up other senders.
  try {
    return (*emitter)(name, payload_json);
  } catch (...) {
    return false;
  }
}

bool App::emit(const std::string& name, const util::ordered_json& payload) const {
  return emit_text(name, util::dump(payload));
}

bool App::put(const void* key, std::shared_ptr<void> value) {
  std::unique_lock lock(inner_->states_mutex);
  return inner_->states.try_emplace(key, std::move(value)).second;
}

std::shared_ptr<void> App::get(const void* key) const {
  std::shared_lock lock(inner_->states_mutex);
  auto it = inner_->states.find(key);
  return it == inner_->states.end() ? nullptr : it->second;
}

}  // namespace desktop
