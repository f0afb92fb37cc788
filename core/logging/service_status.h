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
// each followed by ", distress" while the flag is raised.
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
