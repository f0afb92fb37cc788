#include "platform/clock.h"

#include <thread>

#include "platform/mutex.h"
#include "platform/shutdown_signal.h"

namespace zorvane {
namespace {

class RealTimer final : public Timer {
 public:
  bool Stop() override {
    MutexLock lock(mu_);
    if (done_) return false;
    done_ = true;
    cv_.NotifyAll();
    return true;
  }

  // Waits on the timer's own thread; true when the callback should run.
  bool WaitForDeadline(MonoTime deadline) {
    MutexLock lock(mu_);
    cv_.WaitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return done_; });
    if (done_) return false;
    done_ = true;
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

// Sleeps until `deadline` on the steady clock or until `cancel` is raised.
bool SleepUntil(MonoTime deadline, ShutdownSignal* cancel) {
  Mutex mu;
  CondVar cv;
  bool cancelled = false;
  ScopedShutdownWake wake(cancel, [&] {
    MutexLock lock(mu);
    cancelled = true;
    cv.NotifyAll();
  });
  MutexLock lock(mu);
  cv.WaitUntil(mu, deadline, [&]() REQUIRES(mu) { return cancelled; });
  return !cancelled;
}

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(ShutdownSignal* cancel) override {
    if (!SleepUntil(next_, cancel)) return false;
    auto now = std::chrono::steady_clock::now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  const Duration period_;
  MonoTime next_;
};

class SystemClock final : public Clock {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration delay,
                                   std::function<void()> fn) override {
    auto timer = std::make_shared<RealTimer>();
    MonoTime deadline = Now() + delay;
    std::thread([timer, deadline, fn = std::move(fn)] {
      if (timer->WaitForDeadline(deadline)) fn();
    }).detach();
    return timer;
  }

  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return std::make_unique<RealTicker>(period);
  }

  bool Sleep(Duration delay, ShutdownSignal* cancel) override {
    return SleepUntil(Now() + delay, cancel);
  }
};

}  // namespace

Clock& RealClock() {
  static Clock* clock = new SystemClock();
  return *clock;
}

}  // namespace zorvane
