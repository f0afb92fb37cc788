#ifndef ZORVANE_CORE_BACKGROUND_THREADS_H_
#define ZORVANE_CORE_BACKGROUND_THREADS_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"

namespace zorvane {

// Threads that run a task to its end in the background. Finished threads are
// joined as new ones start, so a long run does not pile them up; JoinAll (and
// the destructor) joins the rest. Any thread may call Start.
class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  ~BackgroundThreads() { JoinAll(); }
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Runs `fn` on a new thread named `name`. When the system refuses another
  // thread, nothing runs and the error says so.
  Error Start(std::string name, std::function<void()> fn) EXCLUDES(mu_);
  // Waits for every thread started so far. Never called from one of them.
  void JoinAll() EXCLUDES(mu_);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Mutex mu_;
  std::vector<Entry> threads_ GUARDED_BY(mu_);
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_BACKGROUND_THREADS_H_
