/*
 * Checks the shutdown signal and the two clocks, manual and real, that timers, sleeps and tickers
 * run on. With the manual clock, time moves only through Advance, so the tests first block until
 * the other threads are waiting and only then advance or cancel. The real clock tests use delays
 * of a few milliseconds, or hour-long ones that are cancelled or stopped. A ShutdownSignal serves
 * as the cancel handle for sleeps and ticker waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/clock.h"
#include "platform/shutdown_signal.h"
#include "tests/support/manual_clock.h"
#include "tests/support/thread_count.h"
#include "tests/support/wait_until.h"

namespace zorvane {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(ShutdownSignalTest, RaisesOnceAndWakesSubscribers) {
  ShutdownSignal signal;
  int woken = 0;
  uint64_t id = signal.Subscribe([&] { ++woken; });
  EXPECT_FALSE(signal.IsRaised());
  EXPECT_TRUE(signal.Raise());
  EXPECT_FALSE(signal.Raise());
  EXPECT_TRUE(signal.IsRaised());
  EXPECT_EQ(woken, 1);
  signal.Unsubscribe(id);
  // A subscriber that comes late is woken at once.
  signal.Subscribe([&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

TEST(ManualClockTest, FiresTimersInDeadlineOrderAndNotWhenStopped) {
  ManualClock clock;
  std::mutex mu;
  std::vector<int> fired;
  // The callback copies n, because the parameter is gone once record returns; mu and fired are
  // shared by reference and outlive it.
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mu);
      fired.push_back(n);
    };
  };
  auto late = clock.AfterFunc(seconds(300), record(300));
  auto early = clock.AfterFunc(seconds(5), record(5));
  auto stopped = clock.AfterFunc(seconds(30), record(30));
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  clock.Advance(seconds(4));
  clock.WaitForTimers();
  EXPECT_TRUE(fired.empty());
  // 4 + 1 seconds lands exactly on the 5-second deadline, so a timer is due at its deadline, not
  // only past it.
  clock.Advance(seconds(1));
  clock.WaitForTimers();
  EXPECT_EQ(fired, std::vector<int>{5});
  EXPECT_FALSE(early->Stop());  // already fired
  clock.Advance(hours(1));
  clock.WaitForTimers();
  // The clock now stands at 3605 seconds, past all three deadlines; 30 is missing because its
  // timer was stopped.
  EXPECT_EQ(fired, (std::vector<int>{5, 300}));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ManualClockTest, SleepsUntilAdvancedOrCancelled) {
  ManualClock clock;
  ShutdownSignal cancel;
  auto full =
      std::async(std::launch::async, [&] { return clock.Sleep(seconds(10)); });
  auto cut = std::async(std::launch::async,
                        [&] { return clock.Sleep(hours(5), &cancel); });
  // Both sleeps must have begun before time moves: one that started after the Advance would wait
  // for a later deadline and get() would hang.
  clock.BlockUntilWaiters(2);
  cancel.Raise();
  EXPECT_FALSE(cut.get());
  clock.Advance(seconds(10));
  EXPECT_TRUE(full.get());
}

TEST(ManualClockTest, TickerTicksEachPeriodAndStopsOnCancel) {
  ManualClock clock;
  ShutdownSignal cancel;
  auto ticker = clock.NewTicker(seconds(5));
  std::atomic<int> ticks{0};
  std::thread loop([&] {
    while (ticker->Wait(&cancel)) ++ticks;
  });
  for (int i = 1; i <= 3; ++i) {
    // The count is cumulative: wait i beginning means tick i - 1 was counted, so no Advance
    // overtakes the loop.
    clock.BlockUntilWaitsBegun(static_cast<size_t>(i));
    clock.Advance(seconds(5));
  }
  clock.BlockUntilWaitsBegun(4);
  EXPECT_EQ(ticks.load(), 3);
  cancel.Raise();
  loop.join();
  EXPECT_EQ(ticks.load(), 3);
}

TEST(RealClockTest, TimerRunsOnItsOwnThreadAndSleepEndsOnCancel) {
  std::promise<std::thread::id> ran;
  auto timer = RealClock().AfterFunc(std::chrono::milliseconds(0), [&] {
    ran.set_value(std::this_thread::get_id());
  });
  // get() blocks until the callback has run, which is why Stop below finds nothing left to stop.
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  EXPECT_FALSE(timer->Stop());

  ShutdownSignal cancel;
  // Raised before the sleep starts, so the hour is never waited out.
  cancel.Raise();
  EXPECT_FALSE(RealClock().Sleep(hours(1), &cancel));

  std::atomic<bool> never{false};
  auto stopped = RealClock().AfterFunc(hours(1), [&] { never = true; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(never.load());
}

#if defined(__linux__)
// The thread that waits for the real clock's timers lives only while one is
// pending (a stopped one is not), and a timer armed after it left still
// fires.
TEST(RealClockTest, TheTimersThreadLeavesWhenNoTimerIsPending) {
  // A runtime that starts a thread of its own with the process's first
  // thread (ThreadSanitizer's) has done so before the count is taken.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> ran;
    RealClock().AfterFunc(std::chrono::milliseconds(round),
                          [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(seconds(20)),
              std::future_status::ready);
    // Polled, since the thread may still be leaving after the callback has fulfilled the promise.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }))
        << ThreadCount() << " threads, " << before << " before the timer";
  }
  // A stopped timer no longer holds it either.
  auto stopped = RealClock().AfterFunc(hours(1), [] {});
  EXPECT_TRUE(stopped->Stop());
  // The deadline is an hour off, so only Stop can have released the thread.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }));
}
#endif

}  // namespace
}  // namespace zorvane
