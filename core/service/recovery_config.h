#ifndef ZORVANE_CORE_SERVICE_RECOVERY_CONFIG_H_
#define ZORVANE_CORE_SERVICE_RECOVERY_CONFIG_H_

#include <string>
#include <string_view>

#include "core/logging/logger.h"
#include "platform/service_installer.h"

namespace zorvane {

// The restart policy given to the service manager at install, in `sc
// failure` words.
inline constexpr char kRecoveryActions[] =
    "restart/5000/restart/5000/restart/30000";

// What the service manager's report says of the restart policy.
enum class RecoveryVerdict {
  kInOrder,
  kNoRestart,  // the service would not be restarted after a failure
  kZeroDelay,  // it would be restarted at once, in a tight loop
  // The actions follow a crash but not a start that failed and reported
  // itself stopped with an error.
  kFailedStartsNotCovered,
  // The service manager has no such service: there is nothing to check or
  // repair (a Core started by hand before, or without, an installation).
  kNotInstalled,
};

// Judges the text of `sc qfailure NAME` (case-sensitive): no "RESTART" is
// kNoRestart; a text with "RESTART", "FAILURE_ACTIONS" and ": " that holds
// "RESTART -- Delay = 0" is kZeroDelay; anything else is kInOrder (a text
// that cannot be read is given the benefit of the doubt).
RecoveryVerdict JudgeScQfailureReport(std::string_view text);

// Judges the lines of `systemctl show NAME -p LoadState -p Restart -p
// RestartUSec`: "LoadState=not-found" is kNotInstalled, "Restart=no" (or no
// Restart= line) is kNoRestart, "RestartUSec=0" is kZeroDelay.
RecoveryVerdict JudgeSystemdRecoveryReport(std::string_view text);

// Judges a kFailureActions report: no "restart" action is kNoRestart, a
// "restart" with a delay of 0 is kZeroDelay, "failed_starts=no" is
// kFailedStartsNotCovered; a report without an actions= line cannot be read
// and is kInOrder.
RecoveryVerdict JudgeFailureActionsReport(std::string_view text);

RecoveryVerdict JudgeRecoveryReport(const RecoveryReport& report);

// Checks the service manager's restart policy for `service_name` and
// repairs it when it would not restart the service, or restart it without
// delay. A service that is not installed is left alone: nothing is written.
// Logs every outcome; never fails.
void EnsureRecoveryConfig(Logger& logger, ServiceInstaller& installer,
                          const std::string& service_name);

// EnsureRecoveryConfig for ZorvaneCore with the system's installer: the
// supervisor's check at each start, run on its own thread.
void EnsureSCMRecoveryConfig(Logger& logger);

}  // namespace zorvane

#endif  // ZORVANE_CORE_SERVICE_RECOVERY_CONFIG_H_
