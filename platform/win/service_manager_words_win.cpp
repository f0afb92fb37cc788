// What the service host offers beside hosting, on Windows: the service
// control manager has no watchdog and restarts a self-updated Core by its
// failure actions, and its words are those of the log lines.

#include <string>

#include "platform/service_host.h"

namespace zorvane {

Duration ServiceWatchdogPingPeriod() { return Duration::zero(); }

void PingServiceWatchdog() {}

Error ReplaceProcessForSelfUpdate(const std::string&) { return {}; }

int SelfUpdateExitStatus(int status) { return status; }

const ServiceManagerLines& ServiceManagerWords() {
  static constexpr ServiceManagerLines kLines = {
      .starting_as_service = "[CORE] Starting as Windows Service",
      .restart_architecture = "[CORE] Architecture: SCM Service Restart",
      .restart_trigger = "[CORE] UPDATE COMPLETE - Triggering SCM restart",
  };
  return kLines;
}

// The event log and the service manager's log (there is none) are apart.
bool ServiceManagerLogHoldsEvents() { return false; }

}  // namespace zorvane
