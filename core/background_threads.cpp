/*
 * Each task runs on its own thread, which raises a shared flag last; Start uses the flags to reap
 * finished threads, and JoinAll waits for the rest.
 */
#include "core/background_threads.h"

#include <algorithm>
#include <utility>

#include "platform/thread.h"

namespace zorvane {

Error BackgroundThreads::Start(std::string name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(mu_);
  auto finished =
      std::partition(threads_.begin(), threads_.end(),
                     [](const Entry& e) { return !e.done->load(); });
  // These threads have already set their flag, so joining them under the lock is short.
  for (auto it = finished; it != threads_.end(); ++it) it->thread.join();
  threads_.erase(finished, threads_.end());
  Result<std::thread> thread =
      StartThread(std::move(name), [fn = std::move(fn), done] {
        fn();
        done->store(true);
      });
  if (!thread.ok()) return thread.error();
  threads_.push_back({std::move(*thread), std::move(done)});
  return {};
}

void BackgroundThreads::JoinAll() {
  // Swapping the entries out frees the lock during the joins.
  std::vector<Entry> threads;
  {
    MutexLock lock(mu_);
    threads.swap(threads_);
  }
  for (Entry& e : threads) e.thread.join();
}

}  // namespace zorvane
