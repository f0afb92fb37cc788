/*
 * Fills a SupervisorEnvironment with the system's clock, launcher, process table, watchdog and
 * pipe server, then moves it into a new Supervisor. Failing to become the child reaper or to
 * create the output log is only logged, and construction goes on. Hooks hold the logger by
 * reference, so it must outlive the supervisor.
 */
#include "core/system_supervisor.h"

#include <cstdlib>

#include "core/core_update.h"
#include "core/ipc/ipc_server.h"
#include "core/service/recovery_config.h"
#include "platform/file.h"
#include "platform/service_host.h"

namespace zorvane {

std::unique_ptr<Supervisor> NewSupervisor(Logger& logger,
                                          std::string base_dir) {
  SupervisorEnvironment env;
  env.clock = &RealClock();
  env.launcher = &SystemProcessLauncher();
  // Built on the first call and never deleted here, so the raw pointer given to the environment
  // stays good until the process ends.
  static ProcessTable* const table = NewSystemProcessTable().release();
  env.process_table = table;
  // The Core's path is joined now, while base_dir still holds its text; the return statement moves
  // it away. _Exit runs no destructors or atexit handlers.
  env.exit_process = [&logger,
                      core = JoinPath(base_dir, CoreBinaryName())](int status) {
    if (Error err = ReplaceProcessForSelfUpdate(core)) {
      logger.LogError("[CORE] Cannot run the new build in place: ", err);
    }
    std::_Exit(SelfUpdateExitStatus(status));
  };
  env.watchdog_period = ServiceWatchdogPingPeriod();
  env.watchdog_ping = PingServiceWatchdog;
  env.check_recovery_settings = EnsureSCMRecoveryConfig;
  // What leaves the Command's group (setsid) passes to the Core when its
  // parent ends, and ends with the Command.
  if (Error err = BecomeChildReaper()) {
    logger.LogWarning("[CORE] Cannot adopt what the Command leaves behind: ",
                      err);
  }
  env.end_orphans = EndOrphanedChildren;
  Result<std::unique_ptr<CommandOutputLog>> output =
      CommandOutputLog::CreateInDir(base_dir, logger, RealClock());
  if (output.ok()) {
    env.command_output = std::move(output).value();
  } else {
    logger.LogWarning(
        "[CORE] Cannot keep the Command's output; it goes to the null "
        "device: ",
        output.error());
  }
  env.make_pipe_service = [&logger](Supervisor& supervisor) {
    return std::make_unique<IPCServer>(logger, supervisor, RealClock());
  };
  return std::make_unique<Supervisor>(logger, std::move(base_dir),
                                      std::move(env));
}

}  // namespace zorvane
