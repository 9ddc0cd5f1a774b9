/*
 * Keeps a process-wide multiset of held index paths: a hold adds its path, its release takes it
 * out and wakes the waiters, and each waiter sleeps until its own path is gone.
 */
#include "desktop/indexes/read_hold.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

namespace desktop {
namespace {

struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  std::multiset<std::filesystem::path> held;
};

Holds& holds() {
  static auto* h = new Holds();  // lives until the process ends: job threads may still ask
  return *h;
}

}  // namespace

IndexReadHold::IndexReadHold(const std::filesystem::path& index_path) : path_(index_path.lexically_normal()) {
  Holds& h = holds();
  std::lock_guard g(h.mutex);
  h.held.insert(path_);
}

void IndexReadHold::release() {
  if (!held_) return;
  held_ = false;
  Holds& h = holds();
  {
    std::lock_guard g(h.mutex);
    // By iterator, so one entry goes: erasing by key would end other holds on the same file too.
    h.held.erase(h.held.find(path_));
  }
  h.released.notify_all();
}

void wait_for_index_reads(const std::filesystem::path& index_path) {
  const auto path = index_path.lexically_normal();
  Holds& h = holds();
  std::unique_lock g(h.mutex);
  h.released.wait(g, [&] { return !h.held.contains(path); });
}

}  // namespace desktop
