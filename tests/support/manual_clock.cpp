/*
 * Drives time by hand: one mutex guards both clocks, the pending timers and the wait counters, and
 * one condition variable serves the sleepers as well as the test's blocking calls. Sleeps and
 * tickers meet in waitUntil, while Advance moves the time and starts due callbacks on threads that
 * the destructor joins. Where a shutdown signal is involved, its lock is taken before the clock's.
 */
#include "tests/support/manual_clock.h"

#include <algorithm>

#include "platform/shutdown_signal.h"

namespace zorvane {

// Shared by the clock's list, the timer handle and the firing thread, so dropping the handle does
// not cancel the timer.
struct ManualClock::TimerState {
  MonoTime deadline;
  std::function<void()> fn;
  bool done = false;  // fired or stopped; guarded by the clock's mu_
};

class ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock* clock, std::shared_ptr<ManualClock::TimerState> s)
      : clock_(clock), state_(std::move(s)) {}
  bool Stop() override {
    MutexLock lock(clock_->mu_);
    // False also when the callback has started but not returned; Stop does not wait for it.
    if (state_->done) return false;
    state_->done = true;
    clock_->timers_.remove(state_);
    return true;
  }

 private:
  ManualClock* clock_;
  std::shared_ptr<ManualClock::TimerState> state_;
};

class ManualTicker final : public Ticker {
 public:
  ManualTicker(ManualClock* clock, Duration period)
      : clock_(clock), period_(period), next_(clock->Now() + period) {}
  bool Wait(ShutdownSignal* cancel) override {
    if (!clock_->waitUntil(next_, cancel)) return false;
    MonoTime now = clock_->Now();
    next_ += period_;
    // Missed ticks collapse into one. With period 10 and a tick due at 10, an advance to 35 gives
    // one tick, and the next is due at 45, not 20.
    if (next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  ManualClock* clock_;
  const Duration period_;
  MonoTime next_;
};

ManualClock::ManualClock()
    : now_(MonoTime() + std::chrono::hours(1000)),
      wall_(WallTime() + std::chrono::seconds(1'800'000'000)) {}

ManualClock::~ManualClock() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    threads.swap(threads_);
  }
  // Joined without mu_, because each timer thread needs it to finish.
  for (std::thread& t : threads) t.join();
}

MonoTime ManualClock::Now() {
  MutexLock lock(mu_);
  return now_;
}

WallTime ManualClock::WallNow() {
  MutexLock lock(mu_);
  return wall_;
}

void ManualClock::SetWallTime(WallTime time) {
  MutexLock lock(mu_);
  wall_ = time;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration delay,
                                              std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  state->fn = std::move(fn);
  MutexLock lock(mu_);
  // Even a zero delay fires only at the next Advance; Advance(0) is enough.
  state->deadline = now_ + delay;
  timers_.push_back(state);
  ++timers_armed_;
  return std::make_shared<ManualTimer>(this, state);
}

std::unique_ptr<Ticker> ManualClock::NewTicker(Duration period) {
  return std::make_unique<ManualTicker>(this, period);
}

bool ManualClock::Sleep(Duration delay, ShutdownSignal* cancel) {
  return waitUntil(Now() + delay, cancel);
}

bool ManualClock::waitUntil(MonoTime deadline, ShutdownSignal* cancel) {
  bool cancelled = false;
  // Subscribed before mu_ is taken: the signal's lock comes first.
  ScopedShutdownWake wake(cancel, [&] {
    MutexLock lock(mu_);
    cancelled = true;
    cv_.NotifyAll();
  });
  // Declared after `wake`, so mu_ is released before the subscription ends.
  MutexLock lock(mu_);
  ++waiters_;
  // Counts a wait whose deadline has already passed, too.
  ++waits_begun_;
  cv_.NotifyAll();
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return cancelled || now_ >= deadline; });
  --waiters_;
  return !cancelled;
}

void ManualClock::Advance(Duration delta) {
  MutexLock lock(mu_);
  MonoTime target = now_ + delta;
  // mu_ stays held for the whole advance, so a callback that asks for Now() gets the target or
  // later, not its own deadline, and a timer it arms must wait for another Advance.
  for (;;) {
    // The earliest timer due by the target, if any.
    auto due = std::min_element(
        timers_.begin(), timers_.end(),
        [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    if (due == timers_.end() || (*due)->deadline > target) break;
    std::shared_ptr<TimerState> state = *due;
    timers_.erase(due);
    // A deadline already behind now_ must not turn time back.
    if (state->deadline > now_) {
      wall_ += state->deadline - now_;
      now_ = state->deadline;
    }
    state->done = true;
    // Counted before the thread exists, so a WaitForTimers after Advance cannot miss it.
    ++running_callbacks_;
    threads_.emplace_back([this, state] {
      state->fn();
      MutexLock done_lock(mu_);
      --running_callbacks_;
      cv_.NotifyAll();
    });
  }
  wall_ += target - now_;
  now_ = target;
  cv_.NotifyAll();
}

void ManualClock::BlockUntilWaiters(size_t count) {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return waiters_ >= count; });
}

void ManualClock::BlockUntilWaitsBegun(size_t count) {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return waits_begun_ >= count; });
}

void ManualClock::WaitForTimers() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return running_callbacks_ == 0; });
}

size_t ManualClock::PendingTimers() {
  MutexLock lock(mu_);
  return timers_.size();
}

}  // namespace zorvane

namespace zorvane {

size_t ManualClock::TimersArmed() {
  MutexLock lock(mu_);
  return timers_armed_;
}

}  // namespace zorvane

namespace zorvane {

size_t ManualClock::WaitsBegun() {
  MutexLock lock(mu_);
  return waits_begun_;
}

}  // namespace zorvane
