#ifndef ZORVANE_PLATFORM_CLOCK_H_
#define ZORVANE_PLATFORM_CLOCK_H_

#include <chrono>
#include <functional>
#include <memory>

namespace zorvane {

class ShutdownSignal;

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A pending one-shot timer.
class Timer {
 public:
  virtual ~Timer() = default;
  // Keeps the callback from running if it has not started yet. Returns true
  // when this call stopped a pending run; false when it had already fired or
  // was stopped before. A callback that has begun is not waited for.
  virtual bool Stop() = 0;
};

// A periodic tick source for loops.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick is due. Returns false, early, when `cancel`
  // (may be null) is raised. Ticks missed while the caller was busy are
  // coalesced into one.
  virtual bool Wait(ShutdownSignal* cancel) = 0;
};

// Every wait, tick, timeout and run-time measurement goes through a Clock, so
// that tests can drive time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() = 0;
  virtual WallTime WallNow() = 0;
  // Runs `fn` on a thread of its own once `delay` has passed, unless the
  // returned timer is stopped first.
  virtual std::shared_ptr<Timer> AfterFunc(Duration delay,
                                           std::function<void()> fn) = 0;
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
  // Sleeps for `delay`. Returns false, early, when `cancel` (may be null) is
  // raised, true when the whole delay passed.
  virtual bool Sleep(Duration delay, ShutdownSignal* cancel = nullptr) = 0;
};

// The process-wide clock on std::chrono's steady and system clocks. One
// thread waits for all pending timers; each callback runs on a thread of its
// own when it comes due.
Clock& RealClock();

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_CLOCK_H_
