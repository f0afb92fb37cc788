#ifndef ZORVANE_TESTS_SUPPORT_MANUAL_CLOCK_H_
#define ZORVANE_TESTS_SUPPORT_MANUAL_CLOCK_H_

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace zorvane {

// A clock that moves only when the test advances it. Timers fire on threads
// of their own, as on the real clock; sleeps and tick waits block until the
// test has advanced past their deadline. Tests synchronise with
// BlockUntilWaiters (a given number of threads are blocked on this clock) and
// WaitForTimers (every fired timer callback has returned).
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;  // joins fired timer threads

  MonoTime Now() override;
  WallTime WallNow() override;
  std::shared_ptr<Timer> AfterFunc(Duration delay,
                                   std::function<void()> fn) override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;
  bool Sleep(Duration delay, ShutdownSignal* cancel = nullptr) override;

  // Moves time forward by `delta`: wakes the sleepers and tickers now due
  // and starts the callbacks of the timers now due, in deadline order.
  void Advance(Duration delta);
  // Sets the wall clock (the monotonic clock is unaffected).
  void SetWallTime(WallTime time);

  // Blocks until at least `count` threads wait in Sleep or a ticker's Wait.
  void BlockUntilWaiters(size_t count);
  // Blocks until `count` waits (Sleep or a ticker's Wait) have begun since
  // the clock was made: a way to step a thread through its sleeps one by one.
  void BlockUntilWaitsBegun(size_t count);
  size_t WaitsBegun();
  // Blocks until every timer callback started so far has returned.
  void WaitForTimers();
  // Timers armed and neither fired nor stopped.
  size_t PendingTimers();
  // Timers armed since the clock was made.
  size_t TimersArmed();

 private:
  struct TimerState;
  friend class ManualTimer;
  friend class ManualTicker;

  // Blocks until Now() >= deadline or `cancel` is raised; false on cancel.
  bool waitUntil(MonoTime deadline, ShutdownSignal* cancel);

  Mutex mu_;
  CondVar cv_;
  MonoTime now_ GUARDED_BY(mu_);
  WallTime wall_ GUARDED_BY(mu_);
  size_t waiters_ GUARDED_BY(mu_) = 0;
  size_t waits_begun_ GUARDED_BY(mu_) = 0;
  std::list<std::shared_ptr<TimerState>> timers_ GUARDED_BY(mu_);
  size_t running_callbacks_ GUARDED_BY(mu_) = 0;
  size_t timers_armed_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_MANUAL_CLOCK_H_
