#ifndef ZORVANE_PLATFORM_SHUTDOWN_SIGNAL_H_
#define ZORVANE_PLATFORM_SHUTDOWN_SIGNAL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "platform/mutex.h"

namespace zorvane {

// A one-shot event: once raised it stays raised; raising it again does
// nothing. Any thread may raise or test it. Waiters register a wake-up
// callback so that a sleep on any clock ends as soon as the signal is raised.
class ShutdownSignal {
 public:
  ShutdownSignal() = default;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Raises the signal and runs every registered callback once, on the
  // raising thread. Returns true for the call that raised it.
  bool Raise() EXCLUDES(mu_);
  bool IsRaised() const { return raised_.load(std::memory_order_acquire); }

  // Registers `wake` to run when the signal is raised; runs it at once when
  // it already is. The callback runs under this signal's lock: it must be
  // short and must not call back into this signal.
  // Unsubscribe before the callback's captures go away.
  uint64_t Subscribe(std::function<void()> wake) EXCLUDES(mu_);
  void Unsubscribe(uint64_t id) EXCLUDES(mu_);

 private:
  std::atomic<bool> raised_{false};
  Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> wakers_ GUARDED_BY(mu_);
};

// Keeps a subscription for the lifetime of a scope.
class ScopedShutdownWake {
 public:
  ScopedShutdownWake(ShutdownSignal* signal, std::function<void()> wake)
      : signal_(signal), id_(signal ? signal->Subscribe(std::move(wake)) : 0) {}
  ~ScopedShutdownWake() {
    if (signal_) signal_->Unsubscribe(id_);
  }
  ScopedShutdownWake(const ScopedShutdownWake&) = delete;
  ScopedShutdownWake& operator=(const ScopedShutdownWake&) = delete;

 private:
  ShutdownSignal* signal_;
  uint64_t id_;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_SHUTDOWN_SIGNAL_H_
