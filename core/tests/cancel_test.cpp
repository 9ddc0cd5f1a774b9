// Cancel and pause flags shared between a job's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/scan/cancel.hpp"

using core::CancelFlag;
using core::PauseFlag;

TEST(CancelFlag, CopiesShareOneFlagThatStaysSet) {
  CancelFlag a;
  CancelFlag b = a;
  EXPECT_FALSE(a.is_cancelled());
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  b.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(CancelFlag().is_cancelled());  // a new flag is independent
}

TEST(PauseFlag, NotPausedReturnsAtOnce) {
  PauseFlag p;
  CancelFlag c;
  EXPECT_FALSE(p.is_paused());
  p.wait_if_paused(c);  // must not block
  p.resume();           // resuming a running flag changes nothing
  EXPECT_FALSE(p.is_paused());
}

namespace {

// Starts a waiter on a paused flag and checks it is still waiting a little later.
struct Waiter {
  std::atomic<bool> returned{false};
  std::thread thread;
  Waiter(const PauseFlag& p, const CancelFlag& c) {
    thread = std::thread([this, p, c] {
      p.wait_if_paused(c);
      returned = true;
    });
  }
  ~Waiter() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

TEST(PauseFlag, WaiterLeavesOnResume) {
  PauseFlag p;
  CancelFlag c;
  p.pause();
  p.pause();  // pausing twice is the same as once
  Waiter w(p, c);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(w.returned);
  PauseFlag copy = p;
  copy.resume();
  w.thread.join();
  EXPECT_TRUE(w.returned);
}

TEST(PauseFlag, WaiterLeavesOnCancelWithoutResume) {
  PauseFlag p;
  CancelFlag c;
  p.pause();
  Waiter w(p, c);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(w.returned);
  c.cancel();  // wakes nobody; the waiter sees it at its next slice
  w.thread.join();
  EXPECT_TRUE(w.returned);
  EXPECT_TRUE(p.is_paused());
}

TEST(PauseFlag, CancelledWaiterDoesNotBlockEvenWhenPaused) {
  PauseFlag p;
  CancelFlag c;
  p.pause();
  c.cancel();
  p.wait_if_paused(c);
  SUCCEED();
}
