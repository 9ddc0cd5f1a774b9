#pragma once
// One running app per data folder. The first start holds an flock on "instance.lock" in the data
// folder for the life of its process (the kernel lets go of it however the process ends, so a crashed
// app never blocks a start) and listens on the unix socket "instance.sock" beside it. A later start on
// the same folder finds the lock held, connects, and the running app brings its window to the front
// and answers; the later start then ends. Both files are made and opened relative to the 0700 data
// folder, never through a link, and each side checks that the other runs as the same user. Starts
// with different data folders (the tests' separate XDG_DATA_HOME) never meet.
//
// Protocol: the later start connects and reads; the running app accepts, presents its window and
// writes "presented\n", then closes. A connection it accepts without answering (the app is ending)
// sends the later start back to the lock, which it takes once that process has gone.
//
// Thread: claim on the main thread before the window shell starts; answer_waiting and stop_listening
// on the main thread. The descriptors are close-on-exec: a restart that executes the program again
// lets go of the lock, and the helper processes the window starts never hold it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace desktop {

class SingleInstance {
 public:
  enum class Role {
    First,       // this process holds the data folder and answers later starts (listener())
    HandedOver,  // another process holds it and has brought its window to the front: end, status 0
    NoAnswer,    // another process holds it and did not answer in time (see detail())
    Unguarded,   // no lock could be had (see detail()): the start goes on, without keeping others out
  };

  // Claims the data folder, which must exist. A later start keeps asking for up to `patience`: the
  // running app may still be starting, or ending (then the lock comes free and this start is First).
  static SingleInstance claim(const std::filesystem::path& data_dir, std::chrono::milliseconds patience);
  // Nothing claimed (Unguarded, no detail): for a start whose data folder is not there to claim.
  static SingleInstance unclaimed() { return SingleInstance(); }

  SingleInstance(SingleInstance&& o) noexcept;
  SingleInstance& operator=(SingleInstance&& o) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Closes the socket and lets go of the lock.
  ~SingleInstance();

  Role role() const { return role_; }
  // Why the role is NoAnswer or Unguarded, or why a First has no listener; empty otherwise.
  const std::string& detail() const { return detail_; }

  // The listening socket of a First, readable when a later start waits; -1 when there is none.
  int listener() const { return listener_; }

  // Accepts every later start waiting now (never blocks); when one of them runs as this user,
  // `present` runs once, then each such start is answered. Answers how many were answered.
  int answer_waiting(const std::function<void()>& present);

  // Later starts are no longer answered: they wait until this process has ended and then start
  // themselves. The lock stays held until the process ends (its jobs may still write).
  void stop_listening();

 private:
  SingleInstance() = default;
  // Binds the socket for a First; a failure leaves no listener and says why in detail_.
  void listen();
  void close_all();

  Role role_ = Role::Unguarded;
  std::string detail_;
  int dir_ = -1;
  int lock_ = -1;
  int listener_ = -1;
};

// The names in the data folder.
inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceSocketName = "instance.sock";

}  // namespace desktop
