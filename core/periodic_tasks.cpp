/*
 * Runs repeating tasks on the caller's thread: Run sets the first due times, sleeps until the
 * earliest, then runs whatever is due.
 */
#include "core/periodic_tasks.h"

#include <algorithm>
#include <utility>

namespace zorvane {

void PeriodicTasks::Add(Duration period, std::function<void()> task) {
  tasks_.push_back({period, std::move(task), MonoTime{}});
}

void PeriodicTasks::Run(ShutdownSignal& cancel) {
  if (tasks_.empty()) return;
  const MonoTime start = clock_.Now();
  for (Task& task : tasks_) task.next = start + task.period;
  for (;;) {
    MonoTime due = tasks_.front().next;
    for (const Task& task : tasks_) due = std::min(due, task.next);
    if (!clock_.Sleep(due - clock_.Now(), &cancel)) return;
    for (Task& task : tasks_) {
      if (cancel.IsRaised()) return;
      if (task.next > clock_.Now()) continue;
      task.run();
      const MonoTime now = clock_.Now();
      task.next += task.period;
      // With a 10 s period and a run due at 20, finishing at 23 keeps 30, but finishing at 35
      // moves it to 45.
      if (task.next <= now) task.next = now + task.period;
    }
  }
}

}  // namespace zorvane
