#include "platform/shutdown_signal.h"

namespace zorvane {

bool ShutdownSignal::Raise() {
  MutexLock lock(mu_);
  if (raised_.exchange(true, std::memory_order_acq_rel)) return false;
  // Run under mu_ so that Unsubscribe, which takes mu_, cannot return while a
  // callback that uses its caller's stack is still running.
  for (auto& [id, wake] : wakers_) wake();
  wakers_.clear();
  return true;
}

uint64_t ShutdownSignal::Subscribe(std::function<void()> wake) {
  {
    MutexLock lock(mu_);
    if (!raised_.load(std::memory_order_acquire)) {
      uint64_t id = next_id_++;
      wakers_.emplace(id, std::move(wake));
      return id;
    }
  }
  wake();
  return 0;
}

void ShutdownSignal::Unsubscribe(uint64_t id) {
  MutexLock lock(mu_);
  wakers_.erase(id);
}

}  // namespace zorvane
