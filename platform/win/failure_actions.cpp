/*
 * Reads a service's failure actions and prints them as fixed lines of text, and sets the flag that
 * extends them to failed starts. The query fetches the actions first and the flag second, then
 * passes both to FailureActionsReport, which makes no system call. The flag is optional both ways:
 * failing to read it gives "unknown", and a system without it is no error when setting.
 */
#include "platform/win/failure_actions.h"

#include <vector>

#include "platform/win/scoped_sc_handle.h"
#include "platform/win/win_util.h"

namespace zorvane {

namespace {

// The `sc failure` word of an action type.
const char* ActionWord(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_NONE:
      return "none";
    case SC_ACTION_RESTART:
      return "restart";
    case SC_ACTION_REBOOT:
      return "reboot";
    case SC_ACTION_RUN_COMMAND:
      return "run";
    default:
      return "other";
  }
}

}  // namespace

std::string FailureActionsReport(const SERVICE_FAILURE_ACTIONSW& actions,
                                 std::optional<bool> on_failed_starts) {
  std::string text = "reset=" + std::to_string(actions.dwResetPeriod) + "\n";
  text += "actions=";
  // A restart after 5000 ms followed by no action with delay 0 gives
  // "actions=restart/5000/none/0"; with no actions the line ends at the equals sign.
  for (DWORD i = 0; i < actions.cActions && actions.lpsaActions != nullptr;
       ++i) {
    const SC_ACTION& action = actions.lpsaActions[i];
    if (i > 0) text += '/';
    text += ActionWord(action.Type);
    text += '/';
    text += std::to_string(action.Delay);
  }
  text += "\nfailed_starts=";
  text += !on_failed_starts ? "unknown" : *on_failed_starts ? "yes" : "no";
  text += '\n';
  return text;
}

Result<std::string> QueryFailureActionsReport(const std::string& name) {
  ScopedScHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.valid()) return LastWinError("OpenSCManager");
  ScopedScHandle service(
      ::OpenServiceW(manager.get(), Widen(name).c_str(), SERVICE_QUERY_CONFIG));
  if (!service.valid()) return LastWinError("OpenService");

  // The actions come with their array and command texts after them.
  DWORD needed = 0;
  std::vector<BYTE> buffer(sizeof(SERVICE_FAILURE_ACTIONSW));
  // The first call has room for the bare structure only. A retry happens only when the size asked
  // for is larger than the buffer, so each round grows it and the loop cannot spin on one size.
  while (!::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                 buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &needed)) {
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        needed <= buffer.size()) {
      return LastWinError("QueryServiceConfig2(failure actions)");
    }
    buffer.resize(needed);
  }
  // Its pointers lead into buffer, which must not be resized or freed before the report is built.
  const auto* actions =
      reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());

  std::optional<bool> on_failed_starts;
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                             reinterpret_cast<BYTE*>(&flag), sizeof flag,
                             &needed)) {
    on_failed_starts = flag.fFailureActionsOnNonCrashFailures != FALSE;
  }
  return FailureActionsReport(*actions, on_failed_starts);
}

Error SetFailureActionsFlag(SC_HANDLE service) {
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                               &flag) &&
      ::GetLastError() != ERROR_INVALID_LEVEL) {
    return LastWinError("ChangeServiceConfig2(failure actions flag)");
  }
  return {};
}

}  // namespace zorvane
