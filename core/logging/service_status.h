#ifndef ZORVANE_CORE_LOGGING_SERVICE_STATUS_H_
#define ZORVANE_CORE_LOGGING_SERVICE_STATUS_H_

#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

// The one-line status the service manager shows for the Core (systemd's
// STATUS=), followed from the log lines that say what changed:
//   "supervising pid N, epoch E", "waiting to restart the Command",
//   "no Command binary: awaiting install", "gave up after 5 crashes",
// each followed by ", distress" while the flag is raised; while the service
// starts and stops, its steps: "starting", "starting: claiming the pipe",
// "starting: waiting for another program to let go of the pipe" (each time
// that wait is logged), "starting: ending the Commands left running",
// "starting: spawning the Command", "running" (started with no Command),
// "stopping", "stopping: ending the Command", "stopped". On Windows each
// new text is the progress of a pending start or stop.
// Not thread-safe: the logger calls it under its lock.
class ServiceStatusText {
 public:
  // The new status text when `message` changes it.
  std::optional<std::string> Update(std::string_view message);

 private:
  std::string activity_;  // what the Core does, "" until a line says
  bool distress_ = false;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_SERVICE_STATUS_H_
