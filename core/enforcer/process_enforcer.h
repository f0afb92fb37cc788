#ifndef ZORVANE_CORE_ENFORCER_PROCESS_ENFORCER_H_
#define ZORVANE_CORE_ENFORCER_PROCESS_ENFORCER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "platform/process_table.h"

namespace zorvane {

// The Command's image name: "zorvane-command.exe" on Windows,
// "zorvane-command" on Linux.
std::string CommandImageName();

struct EnforcementResult {
  int64_t kills = 0;     // kills attempted
  bool respawn = false;  // the owned Command is gone or foreign: replace it
  bool aborted = false;  // the owned record changed while the pass ran
};

// Allows one Command process on the machine: the one the Core owns. Holds no
// state and no lock; any thread may call it, and calls may overlap.
class ProcessEnforcer {
 public:
  ProcessEnforcer(Logger& logger, ProcessTable& table);

  // Kills every Command process; returns how many kills it attempted (0 when
  // the processes cannot be listed).
  int64_t KillAllCommandProcesses();

  // Kills the Command processes the Core does not own. `still_owned`, when
  // given, is asked before each kill: once it answers false the pass stops
  // and reports itself aborted, so that a record replaced meanwhile (a new
  // spawn) is never acted on. `owned_runs`, when given, says whether the
  // Core's own handle on the owned Command sees it running: a Command the
  // listing does not name (a script, whose process is its interpreter's) is
  // then not "not found".
  EnforcementResult EnforceOwnership(
      int64_t owned_pid, int64_t owned_epoch, int64_t current_epoch,
      const std::function<bool()>& still_owned = {},
      const std::function<bool()>& owned_runs = {});

 private:
  Result<std::vector<int64_t>> findCommandProcesses();
  Error killProcess(int64_t pid);

  Logger& logger_;
  ProcessTable& table_;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_ENFORCER_PROCESS_ENFORCER_H_
