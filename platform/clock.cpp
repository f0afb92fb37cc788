#include "platform/clock.h"

#include <map>
#include <thread>

#include "platform/mutex.h"
#include "platform/shutdown_signal.h"
#include "platform/thread.h"

namespace zorvane {
namespace {

class RealTimer final : public Timer {
 public:
  explicit RealTimer(MonoTime deadline) : deadline_(deadline) {}

  // Also takes the timer out of the queue, which may then let the waiting
  // thread go.
  bool Stop() override;

  // True, once, when the callback should run: it was not stopped first.
  bool Claim() {
    MutexLock lock(mu_);
    if (done_) return false;
    done_ = true;
    return true;
  }

  MonoTime deadline() const { return deadline_; }

 private:
  const MonoTime deadline_;
  Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;
};

// One thread waits for every pending timer of the process; each callback
// that comes due runs on a thread of its own, so a slow one never delays
// another. Where the system refuses another thread, the callback runs on the
// waiting thread itself: late for the timers behind it, but never lost. The
// waiting thread lives only while a timer is pending: a process at rest
// holds none.
class TimerQueue {
 public:
  void Add(std::shared_ptr<RealTimer> timer, std::function<void()> fn) {
    MutexLock lock(mu_);
    const MonoTime deadline = timer->deadline();
    queue_.emplace(deadline, Entry{std::move(timer), std::move(fn)});
    startWaiterIfNeeded();
    cv_.NotifyAll();
  }

  // Drops a stopped timer, and with it what its callback holds.
  void Remove(const RealTimer* timer) {
    Entry removed;  // let go of after the lock: its captures may call in
    MutexLock lock(mu_);
    auto [first, last] = queue_.equal_range(timer->deadline());
    for (auto it = first; it != last; ++it) {
      if (it->second.timer.get() == timer) {
        removed = std::move(it->second);
        queue_.erase(it);
        cv_.NotifyAll();
        return;
      }
    }
  }

  // Starts the waiting thread where timers are pending without one, because
  // the system refused it when they were added. Every sleep on the real
  // clock tries again, so a process whose loops sleep never loses a timer.
  void StartWaiterIfNeeded() {
    MutexLock lock(mu_);
    startWaiterIfNeeded();
  }

 private:
  struct Entry {
    std::shared_ptr<RealTimer> timer;
    std::function<void()> fn;
  };

  void startWaiterIfNeeded() REQUIRES(mu_) {
    if (waiter_running_ || queue_.empty()) return;
    Result<std::thread> waiter = StartThread("timers", [this] { waitLoop(); });
    if (!waiter.ok()) return;
    waiter->detach();
    waiter_running_ = true;
  }

  void waitLoop() {
    for (;;) {
      Entry due;
      {
        MutexLock lock(mu_);
        for (;;) {
          if (queue_.empty()) {
            // The next Add starts another.
            waiter_running_ = false;
            return;
          }
          auto first = queue_.begin();
          if (first->first <= std::chrono::steady_clock::now()) {
            due = std::move(first->second);
            queue_.erase(first);
            break;
          }
          MonoTime deadline = first->first;
          cv_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) {
            return queue_.empty() || queue_.begin()->first < deadline;
          });
        }
      }
      if (!due.timer->Claim()) continue;
      Result<std::thread> runner = StartThread("timer", due.fn);
      if (runner.ok()) {
        runner->detach();
      } else {
        due.fn();
      }
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<MonoTime, Entry> queue_ GUARDED_BY(mu_);
  bool waiter_running_ GUARDED_BY(mu_) = false;
};

TimerQueue& Timers() {
  // Lives as long as the process: detached callbacks may still use it.
  static TimerQueue* const queue = new TimerQueue();
  return *queue;
}

bool RealTimer::Stop() {
  {
    MutexLock lock(mu_);
    if (done_) return false;
    done_ = true;
  }
  Timers().Remove(this);
  return true;
}

// Sleeps until `deadline` on the steady clock or until `cancel` is raised.
bool SleepUntil(MonoTime deadline, ShutdownSignal* cancel) {
  Timers().StartWaiterIfNeeded();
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
    auto timer = std::make_shared<RealTimer>(Now() + delay);
    Timers().Add(timer, std::move(fn));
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
