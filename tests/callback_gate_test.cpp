// Callbacks that a clock runs later never reach an object whose gate has
// closed, and closing waits for those already running.

#include "core/callback_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace zorvane {
namespace {

TEST(CallbackGateTest, RunsWhileOpenAndNeverAfterClose) {
  int runs = 0;
  std::function<void()> wrapped;
  {
    CallbackGate gate;
    wrapped = gate.Wrap([&] { ++runs; });
    wrapped();
    EXPECT_EQ(runs, 1);
    gate.Close();
    wrapped();
    EXPECT_EQ(runs, 1);
  }
  // The wrapper outlives its gate and still does nothing.
  wrapped();
  EXPECT_EQ(runs, 1);
}

TEST(CallbackGateTest, CloseWaitsForACallThatHasBegun) {
  CallbackGate gate;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  std::thread timer(gate.Wrap([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  }));
  entered.get_future().wait();
  std::atomic<bool> closing{false};
  auto closed = std::async(std::launch::async, [&] {
    closing = true;
    gate.Close();
    return finished.load();
  });
  while (!closing) std::this_thread::yield();
  release.set_value();
  EXPECT_TRUE(closed.get()) << "Close returned while the callback ran";
  timer.join();
}

}  // namespace
}  // namespace zorvane
