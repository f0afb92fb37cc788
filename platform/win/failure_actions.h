#ifndef ZORVANE_PLATFORM_WIN_FAILURE_ACTIONS_H_
#define ZORVANE_PLATFORM_WIN_FAILURE_ACTIONS_H_

#include <windows.h>

#include <optional>
#include <string>

#include "platform/error.h"

namespace zorvane {

// The RecoveryReportFormat::kFailureActions report of `actions`, with
// failed_starts= from `on_failed_starts` ("unknown" when the system could
// not say). Nothing in it depends on the system's language.
std::string FailureActionsReport(const SERVICE_FAILURE_ACTIONSW& actions,
                                 std::optional<bool> on_failed_starts);

// Reads the failure actions of the service `name`, and whether they follow a
// failed start, through the service manager's API. Fails where the system
// keeps no failure actions it can give back (Wine: ERROR_INVALID_LEVEL).
Result<std::string> QueryFailureActionsReport(const std::string& name);

// Makes the failure actions of `service` (opened with
// SERVICE_CHANGE_CONFIG) follow a start that failed and reported itself
// stopped with an error, not only a crash. A system that has no such
// setting (ERROR_INVALID_LEVEL: Wine) is left as it is.
Error SetFailureActionsFlag(SC_HANDLE service);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_FAILURE_ACTIONS_H_
