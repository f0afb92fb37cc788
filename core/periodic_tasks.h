#ifndef ZORVANE_CORE_PERIODIC_TASKS_H_
#define ZORVANE_CORE_PERIODIC_TASKS_H_

#include <functional>
#include <vector>

#include "platform/clock.h"
#include "platform/shutdown_signal.h"

namespace zorvane {

// Tasks that each repeat at a period of their own, run one after another
// from a single thread, which sleeps until the earliest is due. A task whose
// period passed more than once while the thread was busy runs once, and its
// next run is a period after that; tasks due at the same moment run in the
// order they were added.
class PeriodicTasks {
 public:
  explicit PeriodicTasks(Clock& clock) : clock_(clock) {}

  // The task's first run is one period after Run begins. Before Run only.
  void Add(Duration period, std::function<void()> task);
  // Runs the tasks as they come due, on the caller's thread, until `cancel`
  // is raised. A task under way is finished first.
  void Run(ShutdownSignal& cancel);

 private:
  struct Task {
    Duration period;
    std::function<void()> run;
    MonoTime next;
  };

  Clock& clock_;
  std::vector<Task> tasks_;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_PERIODIC_TASKS_H_
