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
#include "core/pipe_service.h"
#include "core/process_launcher.h"
#include "core/state/state_manager.h"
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

// The centre of the Core: supervises the Command for one run of the Core.
// Made once per start by the service host or the debug runner; lives until
// the process ends (tests destroy it, which joins its threads).
//
// Locking: mu_ guards the held Command, the grace timer and the kill mark.
// Every spawn and kill runs under mu_ (callers that do not hold it take it),
// so the held Command is never changed by two threads at once. The state is
// an atomic that the pipe's handlers read and reserve without mu_, so that a
// request is never kept waiting by a spawn. Lock order: mu_, then the health
// lock, the state manager's lock or the pipe server's locks; the logger's
// lock innermost.
class Supervisor final : public SupervisorControl, public IpcSupervisor {
 public:
  // Nothing is read from disk and nothing is logged.
  Supervisor(Logger& logger, std::string base_dir, SupervisorEnvironment env);
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs the start-up sequence on the caller's thread. Called once.
  Error Start() override EXCLUDES(mu_);
  // Runs the stop sequence. Waits for no thread. At most once, after Start.
  void Stop() override EXCLUDES(mu_);

  // Read without waiting for mu_.
  bool IsBusy() const;
  CoreState GetState() const override;

  // The owned Command's record names `pid` or one of its ancestors. Reads
  // the record, never waits for mu_.
  bool IsCommandProcess(int64_t pid) override;
  // Records the version the running Command reports in its heartbeats.
  void SetCommandVersion(const std::string& version) override;
  std::string RecordedVersion() override;
  // Read without waiting for mu_.
  CoreStatusDetails StatusDetails() override;
  // Distress may be cleared while the Command has passed its grace window
  // and no update runs.
  Error RestartGivenUp() override EXCLUDES(mu_);
  bool CanClearDistress() override;
  void ClearDistress() override;

  // The busy test and the move out of IDLE are one compare-and-set on the
  // state, so an update and a self-update can never both be accepted, and
  // the answer never waits for mu_.
  bool TryBeginUpdate(CoreState next, CoreState* busy_state) override;
  Error ValidateUpdateSource(const std::string& path,
                             UpdateTarget target) override;
  // Run ApplyUpdate or PerformCoreUpdate on a thread of their own.
  void LaunchApplyUpdate(const std::string& path) override;
  void LaunchCoreUpdate(const std::string& path,
                        const std::string& expected_hash) override;

  // The Command's update: stage, kill, swap, spawn. Runs under mu_.
  void ApplyUpdate(const std::string& path) EXCLUDES(mu_);
  // The Core's self-update; success ends the process with status 1.
  void PerformCoreUpdate(const std::string& path,
                         const std::string& expected_hash) EXCLUDES(mu_);

  int64_t current_epoch() const { return current_epoch_; }
  const std::string& base_dir() const { return base_dir_; }
  StateManager& state_manager() { return state_manager_; }
  int64_t command_pid() EXCLUDES(mu_);

 private:
  // Sets the state and logs the change at debug level. The state is atomic,
  // so the health check and the stop may read it without mu_.
  void setState(CoreState state);

  Error resolveRecovery();

  // Probes the Command's version, starts it with the ownership token,
  // records it and starts its watcher. No error when the binary is missing.
  // A build that cannot be started is rolled back when a previous build is
  // there. A start that cannot be made, recorded or watched leaves nothing
  // running and returns its error.
  Error spawnCommand() REQUIRES(mu_);
  // spawnCommand for every caller but the Core's start: a failure is tried
  // again after a back-off, until a start is recorded.
  void spawnOrRetry() REQUIRES(mu_);
  void scheduleSpawnRetry() REQUIRES(mu_);
  // Rolls a build that cannot be started back to the previous one; false
  // when there is none or the rollback failed.
  bool rollBackUnstartableBuild() REQUIRES(mu_);
  // Ends and reaps a started process that has no watcher, and forgets it.
  void discardUnwatched(const std::shared_ptr<Process>& process) REQUIRES(mu_);
  // Ends the held Command, if any, and clears its record.
  void killCommand() REQUIRES(mu_);
  // Ends the processes an ended Command left outside its group, and logs
  // how many. Takes no lock.
  void endOrphans() EXCLUDES(mu_);
  // The watcher of one started process; `started` is when it started.
  void monitorProcess(std::shared_ptr<Process> process, MonoTime started)
      EXCLUDES(mu_);

  void handleCrash() EXCLUDES(mu_);
  void scheduleRestart(Duration delay);

  // The health check every 5 s and the enforcement pass every 30 s.
  void supervisionLoop();
  void checkHealth();
  void setHealthy(bool healthy);
  bool isHealthy();

  void startGraceWindow() REQUIRES(mu_);
  // `generation` names the window the timer was armed for; a verdict for a
  // window that has since been replaced or ended is dropped.
  void onGraceWindowExpired(uint64_t generation) EXCLUDES(mu_);
  void handleUnhealthyCommand() REQUIRES(mu_);

  void runEnforcement() EXCLUDES(mu_);
  void schedulePostUpgradeEnforcement();

  // Brings the pipe and the Command back after a self-update that failed
  // once they were torn down.
  void resumeAfterFailedHandoff() EXCLUDES(mu_);

  void cleanupOldBinaryAsync(std::string path);
  Error startBackground(std::string name, std::function<void()> fn);
  // Writes the record; a failure is logged as a warning naming `what`.
  void saveState(std::string_view what);

  Mutex mu_;
  Logger& logger_;
  const std::string base_dir_;
  SupervisorEnvironment env_;
  Clock& clock_;
  StateManager state_manager_;
  BinarySwapper swapper_;
  ProcessEnforcer enforcer_;
  // Made by Start before any thread of the supervisor uses it; fixed after.
  std::unique_ptr<PipeService> ipc_server_;

  std::atomic<CoreState> state_{CoreState::kIdle};
  std::shared_ptr<Process> command_proc_ GUARDED_BY(mu_);
  int64_t command_pid_ GUARDED_BY(mu_) = 0;
  MonoTime start_time_ GUARDED_BY(mu_);
  // For the status, read without mu_: when the held Command started (since
  // the clock's epoch; 0 while none is held) and how the latest one ended
  // (kNoExitYet until one has).
  static constexpr int64_t kNoExitYet = INT64_MIN;
  std::atomic<Duration::rep> command_started_{0};
  std::atomic<int64_t> last_exit_code_{kNoExitYet};
  std::shared_ptr<Timer> grace_timer_ GUARDED_BY(mu_);
  int64_t intentional_kill_pid_ GUARDED_BY(mu_) = 0;
  uint64_t grace_generation_ GUARDED_BY(mu_) = 0;
  // Starts that failed in a row; reset by a recorded start.
  int64_t spawn_failures_ GUARDED_BY(mu_) = 0;
  // A self-update is tearing the Core down: nothing may spawn a Command.
  bool handing_off_ GUARDED_BY(mu_) = false;
  // Written once by Start before any other thread of this supervisor runs.
  int64_t current_epoch_ = 0;

  Mutex healthy_mu_ ACQUIRED_AFTER(mu_);
  bool healthy_ GUARDED_BY(healthy_mu_) = false;

  ShutdownSignal shutdown_;
  // Every timer callback passes through it; closed by the destructor.
  CallbackGate timer_callbacks_;

  // Last: joined by the destructor before the fields above go away.
  BackgroundThreads threads_;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_SUPERVISOR_H_
