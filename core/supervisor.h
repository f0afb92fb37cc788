#ifndef ZORVANE_CORE_SUPERVISOR_H_
#define ZORVANE_CORE_SUPERVISOR_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/command_output.h"
#include "core/background_threads.h"
#include "core/callback_gate.h"
#include "core/core_state.h"
#include "core/core_update.h"
#include "core/enforcer/process_enforcer.h"
#include "core/ipc/ipc_supervisor.h"
#include "core/logging/logger.h"
#include "core/metrics/metrics_file.h"
#include "core/pipe_service.h"
#include "core/process_launcher.h"
#include "core/state/state_manager.h"
#include "core/supervision/command_slot.h"
#include "core/supervision/supervision_checks.h"
#include "core/supervision/update_driver.h"
#include "core/supervision/update_ledger.h"
#include "core/swap/binary_swapper.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/process_tree.h"
#include "platform/shutdown_signal.h"

namespace zorvane {

class Supervisor;

// What the service host needs of a supervisor.
class SupervisorControl {
 public:
  virtual ~SupervisorControl() = default;
  virtual Error Start() = 0;
  virtual void Stop() = 0;
};

// The supervisor's collaborators; the program passes the real ones, tests
// their fakes.
struct SupervisorEnvironment {
  Clock* clock = nullptr;
  ProcessLauncher* launcher = nullptr;
  ProcessTable* process_table = nullptr;
  // Makes the pipe server of a start; none: the supervisor serves no pipe.
  std::function<std::unique_ptr<PipeService>(Supervisor&)> make_pipe_service;
  // Checks the service manager's recovery settings; run once per start on a
  // thread of its own. None: no check.
  std::function<void(Logger&)> check_recovery_settings;
  // Ends the process at the end of a self-update.
  std::function<void(int status)> exit_process;
  // The service manager's watchdog, pinged by the supervision thread every
  // period (SupervisionChecks::SetWatchdog). Zero or no ping: no watchdog.
  Duration watchdog_period = Duration::zero();
  std::function<void()> watchdog_ping;
  // The parent of a process, to tell the Command's own PINGs from others'.
  ParentLookup parent_of = ParentProcessId;
  // Ends what an ended Command's tree left behind outside its group
  // (EndOrphanedChildren); returns how many. None: nothing to end.
  std::function<Result<int64_t>()> end_orphans;
  // How long the version probe may take before the probed program is killed.
  std::chrono::milliseconds version_probe_limit{10000};
  // Keeps the standard output and error of every Command spawned. None: they
  // go to the null device.
  std::shared_ptr<CommandOutputLog> command_output;
};

// The centre of the Core: runs its start and stop sequences and is the
// face the pipe server talks to. The Command's life belongs to its owner
// (CommandSlot), updates to the UpdateDriver, the periodic checks to
// SupervisionChecks. Made once per start by the service host or the debug
// runner; lives until the process ends (tests destroy it, which joins its
// threads).
class Supervisor final : public SupervisorControl, public IpcSupervisor {
 public:
  // Nothing is read from disk and nothing is logged.
  Supervisor(Logger& logger, std::string base_dir, SupervisorEnvironment env);
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs the start-up sequence on the caller's thread. Called once.
  Error Start() override;
  // Runs the stop sequence. Waits for no thread. At most once, after Start.
  void Stop() override;

  // Read without waiting for a spawn.
  bool IsBusy() const;
  CoreState GetState() const override;

  // The owned Command's record names `pid` or one of its ancestors. Reads
  // the record, never waits for a spawn.
  bool IsCommandProcess(int64_t pid) override;
  // Records the version the running Command reports in its heartbeats.
  void SetCommandVersion(const std::string& version) override;
  std::string RecordedVersion() override;
  CoreStatusDetails StatusDetails() override;
  Error RestartGivenUp() override;
  bool CanClearDistress() override;
  void ClearDistress() override;

  // The busy test and the reservation are one step, so an update and a
  // self-update can never both be accepted, and the answer never waits for
  // a spawn.
  bool TryBeginUpdate(CoreState next, CoreState* busy_state,
                      bool by_operator) override;
  Error ValidateUpdateSource(const std::string& path,
                             UpdateTarget target) override;
  Error PrepareUpdate(UpdateTarget target, const std::string& path,
                      const std::string& expected_hash,
                      bool allow_downgrade) override;
  // Run ApplyUpdate or PerformCoreUpdate on a thread of their own.
  void LaunchApplyUpdate(const std::string& path) override;
  void LaunchCoreUpdate(const std::string& path,
                        const std::string& expected_hash) override;

  // The Command's update after PrepareUpdate: kill, swap, spawn.
  void ApplyUpdate(const std::string& path);
  // The Core's self-update after PrepareUpdate; success ends the process
  // with status 1.
  void PerformCoreUpdate(const std::string& path);

  int64_t current_epoch() const { return slot_.epoch(); }
  const std::string& base_dir() const { return base_dir_; }
  StateManager& state_manager() { return state_manager_; }
  UpdateLedger& update_ledger() { return ledger_; }
  int64_t command_pid() { return slot_.command_pid(); }

 private:
  // Repairs the Command's binaries; true when it rolled a crashed build
  // back.
  bool resolveRecovery();
  bool heartbeatFresh();
  // What the metrics file tells; called by the metrics file's writer.
  MetricsSnapshot metricsSnapshot();
  void cleanupOldBinaryAsync(std::string path);
  Error startBackground(std::string name, std::function<void()> fn);

  Logger& logger_;
  const std::string base_dir_;
  SupervisorEnvironment env_;
  Clock& clock_;
  StateManager state_manager_;
  UpdateLedger ledger_;
  BinarySwapper swapper_;
  ProcessEnforcer enforcer_;
  // Made by Start before any thread of the supervisor uses it; fixed after.
  std::unique_ptr<PipeService> ipc_server_;

  // Written by its own thread from the start on, once the pipe is claimed:
  // a second Core never touches the file of the running one.
  MetricsFile metrics_;
  std::atomic<bool> metrics_running_{false};
  std::atomic<int64_t> core_start_time_{0};
  // The Command's start on the wall clock, worked out once per run; touched
  // only by metricsSnapshot, which the metrics file calls under its lock.
  Duration::rep metrics_command_started_ = 0;
  int64_t metrics_command_start_time_ = 0;

  ShutdownSignal shutdown_;
  // Every timer callback passes through it; closed by the destructor.
  CallbackGate timer_callbacks_;

  CommandSlot slot_;
  SupervisionChecks checks_;
  UpdateDriver driver_;

  // Last: joined by the destructor before the fields above go away.
  BackgroundThreads threads_;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_SUPERVISOR_H_
