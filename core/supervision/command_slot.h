#ifndef ZORVANE_CORE_SUPERVISION_COMMAND_SLOT_H_
#define ZORVANE_CORE_SUPERVISION_COMMAND_SLOT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/command_output.h"
#include "core/core_state.h"
#include "core/logging/logger.h"
#include "core/process_launcher.h"
#include "core/state/state_manager.h"
#include "core/supervision/update_ledger.h"
#include "core/swap/binary_swapper.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/shutdown_signal.h"

namespace zorvane {

// Why a run of the Command ended, when the Core ended it or saw it end.
enum class RunEnd {
  kExited,       // it ended by itself
  kUpdate,       // an update replaced its build
  kRollback,     // its build failed its grace window and was rolled back
  kEnforcement,  // the enforcement found it gone or foreign and forgot it
  kHandoff,      // the Core is replacing itself
  kStop,         // the Core stops
};

// The run the owned-Command record names, as the enforcement pass sees it.
struct OwnedRun {
  uint64_t run = 0;  // 0: none has started yet
  int64_t pid = 0;   // the record's pid; 0 when none is recorded
  int64_t epoch = 0;
};

// What the slot needs besides its own fields; all must outlive it.
struct SlotEnvironment {
  Clock* clock = nullptr;
  ProcessLauncher* launcher = nullptr;
  Logger* logger = nullptr;
  StateManager* state = nullptr;
  BinarySwapper* swapper = nullptr;
  UpdateLedger* ledger = nullptr;
  // Raised when the Core stops or hands off: no restart after it.
  ShutdownSignal* shutdown = nullptr;
  // Whether the Command's last heartbeat is fresh. None: never.
  std::function<bool()> heartbeat_fresh;
  // Runs `watch` on a thread of its own (the watcher of one run).
  std::function<Error(std::function<void()> watch)> start_watcher;
  // Wraps a timer callback so that none runs once the Core is torn down.
  std::function<std::function<void()>(std::function<void()>)> wrap_timer;
  // Ends what an ended Command's tree left outside its group; returns how
  // many. None: nothing to end.
  std::function<Result<int64_t>()> end_orphans;
  std::shared_ptr<CommandOutputLog> command_output;
  std::chrono::milliseconds version_probe_limit{10000};
  // Passed to every Command as -core-pid.
  int64_t core_pid = 0;
  // Called each time the state is worked out, under the slot's state lock:
  // it may take no lock but an innermost one (the metrics file's signal).
  // None: nothing follows the state.
  std::function<void()> state_changed;
};

// The one owner of the Command's life in a run of the Core: the current run
// (its process, pid, start and run id) and why it ended, the grace window,
// the spawn retries, the restart timers, the only writer of the CoreState,
// the reservation an update holds from its request to its verdict, and the
// one path by which the owned-Command record is saved.
//
// Every asynchronous event (a run's exit, a grace expiry, a due restart, an
// enforcement result) names the run it is about, and is dropped when that
// run is no longer the current one: one check where there were five guards.
//
// Locking: mu_ guards the run and everything that decides about it; an
// update holds it across its kill, its pauses, its swap and its spawn (the
// update driver takes it through mu()). The state is published through an
// atomic that pipe handlers read, and reserved under state_mu_, a lock that
// is only ever held to change a few flags: a request is never kept waiting
// by a spawn. Lock order: mu_, then state_mu_, the health lock, the state
// manager's, the ledger's or the pipe server's locks; the logger's
// innermost.
class CommandSlot {
 public:
  explicit CommandSlot(SlotEnvironment env);
  CommandSlot(const CommandSlot&) = delete;
  CommandSlot& operator=(const CommandSlot&) = delete;

  Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

  // Set once by the Core's start, before any other thread uses the slot.
  void SetEpoch(int64_t epoch) { epoch_ = epoch; }
  int64_t epoch() const { return epoch_; }

  // --- The state and the reservation; none of these waits for mu_.

  CoreState State() const { return state_.load(); }
  // Reserves the slot for an update of `kind`: SWAPPING or HANDOFF from
  // IDLE, in one step. An operator (`by_operator`) may also reserve it while
  // a failed grace window left it with nothing to roll back to. False, with
  // the state it found, when it is busy.
  bool TryReserve(UpdateKind kind, bool by_operator, CoreState* busy_state)
      EXCLUDES(state_mu_);
  // Gives back a reservation that was refused before anything ran.
  void ReleaseReservation() EXCLUDES(state_mu_);
  // Names the update that holds the reservation.
  void AttachUpdate(int64_t update_id) EXCLUDES(state_mu_);
  std::optional<int64_t> ReservedUpdate() EXCLUDES(state_mu_);
  // While ROLLING_BACK is shown: the start-up recovery's rollback.
  void SetRollingBack(bool rolling_back) EXCLUDES(state_mu_);

  // --- Start and stop.

  // The Core's first spawn. Its error fails the start.
  Error SpawnFirst() EXCLUDES(mu_);
  // The stop: no spawn after it, the grace window closed, the Command
  // killed and its record cleared.
  void Stop() EXCLUDES(mu_);
  // For the end of the supervisor's life without a stop (tests): no spawn,
  // no window, and the live Command ended, without a log line or a save.
  void Abandon() EXCLUDES(mu_);
  // Closes the grace window's timer; used once the Core's threads wind down.
  void StopGraceTimer() EXCLUDES(mu_);

  // --- Operations of the update driver, which holds mu().

  // Ends the current run for `why`: kills its tree through the Core's own
  // handle ("[CORE] Killing Command PID="), clears its record and saves it.
  // Nothing when no run is live.
  void EndRun(RunEnd why) REQUIRES(mu_);
  // The update that ended the current run failed before its swap: the run's
  // end is its own again, so that its watcher restarts it by the rules.
  void ReviveEndedRun() REQUIRES(mu_);
  // Spawns the build an update installed; its grace window is the update's
  // verdict. A start failure rolls back when a previous build is there.
  void SpawnUpdatedBuild(int64_t update_id) REQUIRES(mu_);
  // The first grace window after this start judges the pending update
  // `update_id`, whose build is current already (the Core ended before its
  // verdict).
  void JudgeAtFirstWindow(int64_t update_id) REQUIRES(mu_);
  // The self-update's tear-down: no spawn from here on, the grace window
  // closed, the run forgotten (ended kHandoff) and its record saved. Returns
  // the process that ran, for the caller to end outside mu_.
  std::shared_ptr<Process> SuspendForHandoff() REQUIRES(mu_);
  // The self-update failed after its tear-down: spawns are allowed again,
  // the reservation is given back and a Command is started.
  void ResumeAfterHandoff() REQUIRES(mu_);
  void SpawnOrRetry() REQUIRES(mu_);

  // --- The enforcement pass.

  OwnedRun Owned() EXCLUDES(mu_);
  // Whether the record still names `owned` (no spawn, exit or kill since).
  bool StillOwned(const OwnedRun& owned) EXCLUDES(mu_);
  // Whether the Core's own handle sees `owned`'s process running.
  bool OwnedRuns(const OwnedRun& owned) EXCLUDES(mu_);
  // The pass found `owned` gone or foreign: forget it and spawn anew.
  void RespawnAfterEnforcement(const OwnedRun& owned) EXCLUDES(mu_);

  // --- Requests.

  // After the give-up: a fresh crash count and a spawn. The reason otherwise.
  Error RestartGivenUp() EXCLUDES(mu_);
  bool CanClearDistress() EXCLUDES(mu_);
  void ClearDistress() EXCLUDES(mu_);
  // Records a version the owned Command reports.
  void SetCommandVersion(const std::string& version) EXCLUDES(mu_);

  // --- Queries, none of which waits for mu_.

  // A Command runs and no update or window decides about it.
  bool HasSettledRun() EXCLUDES(mu_);
  bool IsHealthy() EXCLUDES(health_mu_);
  int64_t command_pid() EXCLUDES(mu_);
  // Since the clock's epoch; 0 while none runs.
  Duration::rep command_started() const { return command_started_.load(); }
  std::optional<int64_t> last_exit_code() const;
  // The current run's id; 0 before the first.
  uint64_t current_run() EXCLUDES(mu_);

  // Saves the record; a failure is logged as a warning naming `what`. The
  // one path by which the supervision saves core-state.json.
  void Commit(std::string_view what);

 private:
  // One start of the Command. Fixed once made, but for `end`, which is
  // written and read under mu_.
  struct Run {
    uint64_t id = 0;
    std::shared_ptr<Process> process;
    int64_t pid = 0;
    MonoTime started;
    std::optional<RunEnd> end;
  };

  // The run `run` is still the current one.
  bool isCurrent(uint64_t run) const REQUIRES(mu_);
  bool isLive() const REQUIRES(mu_);
  // The run ended or was let go: no start time, and the state shown again.
  void markNoCommand() REQUIRES(mu_) EXCLUDES(state_mu_);

  Error spawnCommand() REQUIRES(mu_);
  void scheduleSpawnRetry() REQUIRES(mu_);
  // Rolls a build that cannot be started back to the previous one; false
  // when there is none or the rollback failed.
  bool rollBackUnstartableBuild(const Error& why) REQUIRES(mu_);
  void discardUnwatched() REQUIRES(mu_);
  // The watcher of one run, on a thread of its own.
  void watch(const std::shared_ptr<Run>& run);
  // A run's end, seen by its watcher.
  void onRunExited(const std::shared_ptr<Run>& run, double run_time)
      EXCLUDES(mu_);
  void endOrphans();

  void handleCrash(uint64_t run) EXCLUDES(mu_);
  // Restarts after `after_run` ended, unless another run started since.
  void scheduleRestart(Duration delay, uint64_t after_run);
  void onRestartDue(uint64_t after_run) EXCLUDES(mu_);

  void startGraceWindow() REQUIRES(mu_);
  void onGraceWindowExpired(uint64_t run) EXCLUDES(mu_);
  void handleUnhealthyCommand() REQUIRES(mu_);
  // Ends the update under judgement with `outcome`.
  void finishJudgedUpdate(UpdateOutcome outcome, std::string reason)
      REQUIRES(mu_);

  void setHealthy(bool healthy) EXCLUDES(health_mu_);
  // Works out the state from the flags below and publishes it.
  void publish(bool log_change = true) REQUIRES(state_mu_);

  SlotEnvironment env_;
  Clock& clock_;
  Logger& logger_;
  StateManager& record_;
  BinarySwapper& swapper_;
  UpdateLedger& ledger_;
  int64_t epoch_ = 0;

  Mutex mu_ ACQUIRED_BEFORE(state_mu_, health_mu_);
  uint64_t last_run_id_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Run> current_ GUARDED_BY(mu_);
  std::shared_ptr<Timer> grace_timer_ GUARDED_BY(mu_);
  // The update whose build the next grace verdict judges.
  std::optional<int64_t> judged_update_ GUARDED_BY(mu_);
  // The version that build's first start probed.
  std::string judged_version_ GUARDED_BY(mu_);
  // Starts that failed in a row; reset by a recorded start.
  int64_t spawn_failures_ GUARDED_BY(mu_) = 0;
  // A self-update tears the Core down, or the Core stops: no spawn.
  bool suspended_ GUARDED_BY(mu_) = false;

  // What the published state is made of.
  Mutex state_mu_;
  std::optional<UpdateKind> reservation_ GUARDED_BY(state_mu_);
  std::optional<int64_t> reserved_update_ GUARDED_BY(state_mu_);
  // The reserved update's build runs: its window decides it.
  bool update_installed_ GUARDED_BY(state_mu_) = false;
  bool rolling_back_ GUARDED_BY(state_mu_) = false;
  // A grace window is open, or failed with nothing to roll back to.
  bool grace_open_ GUARDED_BY(state_mu_) = false;
  // The last window failed with nothing to roll back to.
  bool stuck_ GUARDED_BY(state_mu_) = false;
  // The Core stops: no update is taken any more.
  bool stopping_ GUARDED_BY(state_mu_) = false;
  std::atomic<CoreState> state_{CoreState::kIdle};

  Mutex health_mu_;
  bool healthy_ GUARDED_BY(health_mu_) = false;

  // For the status, read without mu_.
  static constexpr int64_t kNoExitYet = INT64_MIN;
  std::atomic<Duration::rep> command_started_{0};
  std::atomic<int64_t> last_exit_code_{kNoExitYet};
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_SUPERVISION_COMMAND_SLOT_H_
