#include "core/supervisor.h"

#include <algorithm>

#include "core/periodic_tasks.h"
#include "core/recovery.h"
#include "core/restart_policy.h"
#include "core/version_probe.h"
#include "platform/file.h"
#include "platform/system.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kBanner =
    "[CORE] ========================================";

// A Command run shorter than this is a crash.
constexpr auto kCrashRunTime = seconds(10);
constexpr auto kGraceWindow = seconds(45);
constexpr auto kHealthPeriod = seconds(5);
constexpr auto kEnforcementPeriod = seconds(30);
constexpr auto kPostUpgradeEnforcementDelay = seconds(30);
constexpr auto kPauseAfterKillAll = seconds(1);
constexpr auto kPauseBeforeSwap = seconds(2);
constexpr auto kPauseBeforeSpawn = milliseconds(250);
constexpr auto kPauseAfterPipeStop = milliseconds(500);
constexpr auto kPauseBeforeExit = milliseconds(100);

}  // namespace

Supervisor::Supervisor(Logger& logger, std::string base_dir,
                       SupervisorEnvironment env)
    : logger_(logger),
      base_dir_(std::move(base_dir)),
      env_(std::move(env)),
      clock_(*env_.clock),
      state_manager_(base_dir_, clock_),
      swapper_(logger_, base_dir_),
      enforcer_(logger_, *env_.process_table) {}

Supervisor::~Supervisor() {
  // Tests end a supervisor; the process never does. Make sure nothing that
  // is still pending comes back to it.
  shutdown_.Raise();
  {
    MutexLock lock(mu_);
    if (grace_timer_) grace_timer_->Stop();
    // Its watcher is among the threads joined below.
    if (command_proc_) command_proc_->Terminate().Ignore();
  }
  // A timer that fired before its Stop may still be about to call in.
  timer_callbacks_.Close();
  threads_.JoinAll();
}

Error Supervisor::Start() {
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] Supervisor starting - EPOCH MODEL");
  logger_.LogInfo(kBanner);

  // The pipe is the claim to be the only Core: a Core that finds it taken
  // must leave the machine as the running one keeps it, so the claim comes
  // before the epoch and the clean slate. It is served further down.
  if (env_.make_pipe_service) {
    ipc_server_ = env_.make_pipe_service(*this);
    if (Error err = ipc_server_->Claim()) return err;
  }

  if (Error err = state_manager_.Load()) {
    logger_.LogWarning("[CORE] Failed to load state (using defaults): ", err);
  }
  int64_t old_epoch = state_manager_.GetEpoch();
  current_epoch_ = state_manager_.IncrementEpoch();
  if (Error err = state_manager_.Save()) {
    logger_.LogError("[CORE] FATAL: Failed to persist epoch: ", err);
    return err;
  }
  logger_.LogInfo("[CORE] Epoch incremented: ", old_epoch, " → ",
                  current_epoch_);

  logger_.LogInfo(
      "[CORE] Establishing clean slate - killing all Command processes");
  int64_t killed = enforcer_.KillAllCommandProcesses();
  if (killed > 0) {
    logger_.LogInfo("[CORE] Killed ", killed, " pre-existing process(es)");
    clock_.Sleep(kPauseAfterKillAll);
  }

  state_manager_.ClearCommand();
  saveState("clean slate");

  if (Error err = resolveRecovery()) return err;

  if (ipc_server_) {
    if (Error err = ipc_server_->Start()) return err;
  }

  {
    MutexLock lock(mu_);
    if (Error err = spawnCommand()) return err;
  }

  if (Error err =
          startBackground("supervision", [this] { supervisionLoop(); })) {
    return err;
  }

  logger_.LogInfo("[CORE] Supervisor fully initialized (epoch=", current_epoch_,
                  ")");

  if (env_.check_recovery_settings) {
    if (Error err = startBackground("recovery-check", [this] {
          env_.check_recovery_settings(logger_);
        })) {
      logger_.LogWarning("[CORE] Cannot check the recovery settings: ", err);
    }
  }

  std::string old_core = JoinPath(base_dir_, OldCoreBinaryName());
  if (FileExists(old_core)) {
    logger_.LogInfo(
        "[CORE] Detected old binary from previous update, cleaning up...");
    if (Error err = startBackground("old-core-cleanup", [this, old_core] {
          cleanupOldBinaryAsync(old_core);
        })) {
      logger_.LogWarning("[CORE] Cannot clean up the old binary: ", err);
    }
  }
  return {};
}

void Supervisor::Stop() {
  logger_.LogInfo("[CORE] Supervisor stopping");
  shutdown_.Raise();
  {
    MutexLock lock(mu_);
    if (grace_timer_) grace_timer_->Stop();
  }
  if (ipc_server_) ipc_server_->Stop();
  {
    MutexLock lock(mu_);
    killCommand();
    state_manager_.ClearCommand();
    saveState("stop");
  }
  endOrphans();
  logger_.LogInfo("[CORE] Supervisor stopped");
}

bool Supervisor::IsBusy() const { return state_.load() != CoreState::kIdle; }

CoreState Supervisor::GetState() const { return state_.load(); }

int64_t Supervisor::command_pid() {
  MutexLock lock(mu_);
  return command_pid_;
}

void Supervisor::setState(CoreState state) {
  state_.store(state);
  logger_.LogDebug("[CORE] State → ", state);
}

// ---------------------------------------------------------------------------
// Start-up recovery of the Command's binaries.

Error Supervisor::resolveRecovery() {
  logger_.LogInfo("[CORE] Resolving binary state");
  BinaryPresence present = swapper_.InspectBinaries();
  PersistentState record = state_manager_.Get();
  logger_.LogDebug("[CORE] Binary state: exe=", present.current,
                   " old=", present.previous, " new=", present.staged);
  logger_.LogDebug("[CORE] State: epoch=", record.CoreEpoch,
                   " crash_count=", record.CrashCount,
                   " distress=", record.Distress);

  const RecoveryDecision decision = DecideRecovery(present, record.CrashCount);
  if (decision.repair) {
    RepairMissingCurrent(decision, swapper_, logger_);
    return {};
  }
  if (decision.rollback) {
    logger_.LogWarning("[CORE] Detected crash after upgrade, rolling back");
    setState(CoreState::kRollingBack);
    if (Error err = swapper_.Rollback()) {
      logger_.LogError("[CORE] Rollback failed: ", err);
    } else {
      state_manager_.ResetCrashCount();
      saveState("rollback");
    }
    setState(CoreState::kIdle);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Spawning and watching the Command.

Error Supervisor::spawnCommand() {
  // A restart comes here with the ended Command's record changed in memory
  // only (see monitorProcess): every way out saves the record.
  if (handing_off_) {
    logger_.LogDebug("[CORE] Spawn skipped: the Core is being replaced");
    saveState("spawn skipped");
    return {};
  }
  std::string path = swapper_.Paths().current;
  if (!FileExists(path)) {
    logger_.LogError("[CORE] Cannot spawn Command: binary not found");
    saveState("no Command binary");
    return {};
  }
  std::string version =
      ProbeVersion(*env_.launcher, logger_, path, env_.version_probe_limit);
  logger_.LogInfo("[CORE] Spawning Command: ", path);
  logger_.LogInfo("[CORE] → epoch=", current_epoch_, " version=", version);

  ProcessSpec spec;
  spec.program = path;
  spec.args = {"-m",        "agentsvc",
               "-epoch",    std::to_string(current_epoch_),
               "-core-pid", std::to_string(CurrentProcessId())};
  // The Command and all it starts are held together (a process group whose
  // id its unreaped leader keeps; a job object that closes with the Core),
  // so that what it leaves behind ends with it.
  spec.contain = true;
  if (env_.command_output) spec.output = &env_.command_output->pipe();

  // The record for the start is saved only once its outcome is known: with
  // the new pid after a start, as it is (pid 0, the epoch and the version)
  // after a failed one. So no flush to the disk lies between a Command's
  // exit and its successor's start. A Core that dies in between leaves the
  // previous record, and the next Core ends every Command at its start.
  state_manager_.SetCommand(0, current_epoch_, version);

  auto started = env_.launcher->Start(spec);
  if (!started.ok()) {
    if (Error err = state_manager_.Save()) {
      logger_.LogWarning("[CORE] Failed to pre-persist Command state: ", err);
    }
    logger_.LogError("[CORE] Failed to spawn Command: ", started.error());
    // A build that cannot even be started has failed its grace window at
    // once: the previous build, when there is one, takes its place.
    if (rollBackUnstartableBuild()) return spawnCommand();
    return started.error();
  }
  std::shared_ptr<Process> process = std::move(started).value();
  command_proc_ = process;
  command_pid_ = process->pid();
  start_time_ = clock_.Now();
  command_started_.store(start_time_.time_since_epoch().count());

  state_manager_.SetCommand(command_pid_, current_epoch_, version);
  if (Error err = state_manager_.Save()) {
    logger_.LogError("[CORE] Failed to persist Command ownership: ", err);
    // The Core never runs a Command that the file does not name.
    discardUnwatched(process);
    return err;
  }
  MonoTime started_at = start_time_;
  // The watcher keeps the Command's output while it waits for its end.
  if (Error err = startBackground("watcher", [this, process, started_at] {
        if (env_.command_output) {
          env_.command_output->CopyWhileRunning(*process);
        }
        monitorProcess(process, started_at);
      })) {
    logger_.LogError("[CORE] Cannot watch Command PID=", command_pid_, ": ",
                     err);
    discardUnwatched(process);
    return err;
  }
  spawn_failures_ = 0;
  logger_.LogInfo("[CORE] Command spawned: PID=", command_pid_,
                  " epoch=", current_epoch_);
  startGraceWindow();
  return {};
}

void Supervisor::spawnOrRetry() {
  if (spawnCommand()) scheduleSpawnRetry();
}

void Supervisor::scheduleSpawnRetry() {
  ++spawn_failures_;
  Duration delay = SpawnRetryDelay(spawn_failures_);
  logger_.LogWarning("[CORE] Command start failed - retrying in ",
                     std::chrono::duration_cast<seconds>(delay).count(), "s");
  scheduleRestart(delay);
}

bool Supervisor::rollBackUnstartableBuild() {
  if (!swapper_.InspectBinaries().previous) return false;
  logger_.LogWarning("[CORE] Rolling back to previous version");
  setState(CoreState::kRollingBack);
  Error err = swapper_.Rollback();
  setState(CoreState::kIdle);
  if (err) {
    logger_.LogError("[CORE] Rollback failed: ", err);
    return false;
  }
  return true;
}

void Supervisor::discardUnwatched(const std::shared_ptr<Process>& process) {
  killCommand();
  process->Wait().error().Ignore();
}

void Supervisor::killCommand() {
  if (!command_proc_ && command_pid_ == 0) return;
  logger_.LogInfo("[CORE] Killing Command PID=", command_pid_);
  if (command_proc_) {
    // By the Core's own handle: never a process that took a reused id.
    command_proc_->TerminateTree().Ignore();
  } else {
    env_.process_table->KillTree(command_pid_, CommandImageName()).Ignore();
  }
  command_proc_.reset();
  command_pid_ = 0;
  // A Command that is gone is not healthy: nothing may clear distress on
  // the strength of its heartbeats until its successor has passed its own
  // grace window.
  setHealthy(false);
  state_manager_.ClearCommand();
  saveState("kill");
}

void Supervisor::endOrphans() {
  if (!env_.end_orphans) return;
  Result<int64_t> ended = env_.end_orphans();
  if (!ended.ok()) {
    logger_.LogWarning("[CORE] Cannot end what the Command left behind: ",
                       ended.error());
  } else if (*ended > 0) {
    logger_.LogInfo("[CORE] Ended ", *ended,
                    " process(es) the Command left behind");
  }
}

void Supervisor::monitorProcess(std::shared_ptr<Process> process,
                                MonoTime started) {
  const int64_t pid = process->pid();
  auto waited = process->Wait();
  int64_t code = waited.ok() ? *waited : 0;
  double run_time =
      std::chrono::duration<double>(clock_.Now() - started).count();
  // What the Command started and left running ends with it, before any
  // decision on its successor.
  process->TerminateTree().Ignore();
  endOrphans();
  // With every writer gone, what the pipe holds is the Command's last words.
  if (env_.command_output) env_.command_output->CopyHeld();
  logger_.LogWarning("[CORE] Command exited: code=", code,
                     " duration=", run_time, "s");
  last_exit_code_.store(code);

  const bool crashed =
      run_time < std::chrono::duration<double>(kCrashRunTime).count();
  bool intentional = false;
  {
    MutexLock lock(mu_);
    if (pid == intentional_kill_pid_) {
      intentional = true;
      intentional_kill_pid_ = 0;
    } else if (command_pid_ != 0 && command_pid_ != pid) {
      // Another Command is held by now (a rollback or the enforcement
      // replaced this one): it is not ours to clear, count or restart.
      logger_.LogDebug("[CORE] Exited PID=", pid,
                       " was replaced by PID=", command_pid_);
      return;
    } else {
      command_proc_.reset();
      command_pid_ = 0;
      command_started_.store(0);
      // Cleared under mu_, so that a spawn made meanwhile is never wiped. A
      // long run's reset of the crash count goes with it. Saved by
      // handleCrash when the restart waits; a restart that follows at once
      // saves them with its start, off the path from this exit to it.
      state_manager_.ClearCommand();
      if (!crashed) state_manager_.ResetCrashCount();
      // No restart follows a stop, whose last save may have gone before.
      if (shutdown_.IsRaised()) saveState("Command exit");
    }
  }
  if (intentional) {
    logger_.LogInfo("[CORE] Intentional kill detected for PID=", pid,
                    ", skipping auto-restart");
    return;
  }
  if (crashed) {
    handleCrash();
    return;
  }
  scheduleRestart(Duration::zero());
}

std::string Supervisor::RecordedVersion() {
  return state_manager_.Get().Command.Version;
}

CoreStatusDetails Supervisor::StatusDetails() {
  const PersistentState record = state_manager_.Get();
  CoreStatusDetails details;
  details.CorePid = CurrentProcessId();
  details.CoreEpoch = record.CoreEpoch;
  details.State = std::string(ToString(state_.load()));
  details.CrashCount = record.CrashCount;
  details.Distress = record.Distress;
  details.CommandPid = record.Command.PID;
  // The same test as RestartGivenUp's: no Command, and the crash count that
  // stops the restarts.
  details.GaveUp =
      details.CommandPid == 0 && DecideAfterCrash(record.CrashCount).give_up;
  const Duration::rep started = command_started_.load();
  if (details.CommandPid != 0 && started != 0) {
    const Duration up = clock_.Now().time_since_epoch() - Duration(started);
    details.CommandUptimeSeconds =
        std::max<int64_t>(0, std::chrono::duration_cast<seconds>(up).count());
  }
  const int64_t last_exit = last_exit_code_.load();
  if (last_exit != kNoExitYet) details.LastExitCode = last_exit;
  return details;
}

bool Supervisor::IsCommandProcess(int64_t pid) {
  const int64_t command = state_manager_.GetCommand().PID;
  return IsSameOrDescendant(pid, command, env_.parent_of);
}

void Supervisor::SetCommandVersion(const std::string& version) {
  // Set only while the record still names the Command it was read for, in
  // one step: a watcher that clears the record meanwhile is never undone.
  const int64_t pid = state_manager_.GetCommand().PID;
  if (!state_manager_.SetCommandVersion(pid, version)) return;
  saveState("version");
  logger_.LogDebug("[CORE] Command version recorded: ", version);
}

// ---------------------------------------------------------------------------
// Crashes, restarts and distress.

void Supervisor::handleCrash() {
  int64_t count = state_manager_.IncrementCrashCount();
  logger_.LogWarning("[CORE] Crash detected (count=", count, ")");
  const CrashDecision decision = DecideAfterCrash(count);
  if (decision.raise_distress) {
    logger_.LogError("[CORE] Distress threshold reached");
    state_manager_.SetDistress(true);
  }
  // Persisted before a restart that waits is armed; an immediate restart
  // saves the count (and the ended Command's cleared record) with its start.
  if (decision.give_up || decision.delay > Duration::zero() ||
      shutdown_.IsRaised()) {
    saveState("crash");
  }
  if (decision.give_up) {
    logger_.LogError(
        "[CORE] Max crash count reached - stopping restart attempts");
    return;
  }
  logger_.LogInfo("[CORE] Scheduling restart in ",
                  std::chrono::duration_cast<seconds>(decision.delay).count(),
                  "s");
  scheduleRestart(decision.delay);
}

void Supervisor::scheduleRestart(Duration delay) {
  clock_.AfterFunc(delay, timer_callbacks_.Wrap([this] {
    if (shutdown_.IsRaised()) return;
    MutexLock lock(mu_);
    if (shutdown_.IsRaised()) return;
    if (command_pid_ != 0) {
      // A Command is held already (a rollback or an update spawned one):
      // a second would only be killed as a rogue.
      logger_.LogDebug("[CORE] Restart skipped: Command PID=", command_pid_,
                       " is running");
      return;
    }
    spawnOrRetry();
  }));
}

Error Supervisor::RestartGivenUp() {
  MutexLock lock(mu_);
  if (shutdown_.IsRaised()) return Error::Msg("the Core is stopping");
  if (command_pid_ != 0) return Error::Msg("the Command is running");
  const int64_t crashes = state_manager_.GetCrashCount();
  if (!DecideAfterCrash(crashes).give_up) {
    return Error::Msg(
        "the Core has not given up restarting the Command "
        "(crash count " +
        std::to_string(crashes) + ")");
  }
  state_manager_.ResetCrashCount();
  saveState("restart");
  logger_.LogInfo("[CORE] Restart requested after ", crashes,
                  " crashes - crash count reset");
  spawnOrRetry();
  return {};
}

bool Supervisor::CanClearDistress() {
  return isHealthy() && state_.load() == CoreState::kIdle;
}

void Supervisor::ClearDistress() {
  state_manager_.SetDistress(false);
  saveState("distress cleared");
}

// ---------------------------------------------------------------------------
// Health.

void Supervisor::supervisionLoop() {
  // One thread keeps both schedules.
  PeriodicTasks tasks(clock_);
  tasks.Add(kHealthPeriod, [this] { checkHealth(); });
  tasks.Add(kEnforcementPeriod, [this] { runEnforcement(); });
  tasks.Run(shutdown_);
}

void Supervisor::checkHealth() {
  if (state_.load() != CoreState::kIdle) return;
  {
    // Looked at again under the lock: an update that held it may have
    // moved on to a new Command's grace window meanwhile.
    MutexLock lock(mu_);
    if (state_.load() != CoreState::kIdle || !command_proc_) return;
  }
  if (ipc_server_ && ipc_server_->IsHealthy()) return;
  logger_.LogWarning("[CORE] Command heartbeat timeout");
}

void Supervisor::setHealthy(bool healthy) {
  MutexLock lock(healthy_mu_);
  healthy_ = healthy;
}

bool Supervisor::isHealthy() {
  MutexLock lock(healthy_mu_);
  return healthy_;
}

// ---------------------------------------------------------------------------
// Grace window and the Command's update.

void Supervisor::startGraceWindow() {
  if (grace_timer_) {
    grace_timer_->Stop();
    grace_timer_.reset();
  }
  setState(CoreState::kGraceWindow);
  setHealthy(false);
  const uint64_t generation = ++grace_generation_;
  grace_timer_ =
      clock_.AfterFunc(kGraceWindow, timer_callbacks_.Wrap([this, generation] {
        onGraceWindowExpired(generation);
      }));
  logger_.LogDebug("[CORE] Grace window started (",
                   std::chrono::duration_cast<seconds>(kGraceWindow).count(),
                   "s)");
}

void Supervisor::onGraceWindowExpired(uint64_t generation) {
  MutexLock lock(mu_);
  // A timer that fired while an update or a self-update held mu_ judges a
  // window that no longer exists.
  if (generation != grace_generation_ || handing_off_) return;
  bool healthy = command_proc_ && ipc_server_ && ipc_server_->IsHealthy();
  if (healthy) {
    setHealthy(true);
    state_manager_.ResetCrashCount();
    saveState("grace window passed");
    swapper_.CleanupOld();
    state_.store(CoreState::kIdle);
    // Said once the Core is IDLE: whoever reads it may send an update at
    // once, and the busy test no longer waits for mu_.
    logger_.LogInfo("[CORE] Grace window passed - Command is healthy");
    return;
  }
  logger_.LogWarning("[CORE] Grace window failed - Command unhealthy");
  handleUnhealthyCommand();
}

void Supervisor::handleUnhealthyCommand() {
  if (!swapper_.InspectBinaries().previous) return;
  logger_.LogWarning("[CORE] Rolling back to previous version");
  setState(CoreState::kRollingBack);
  // Marked like the update's kill: its watcher neither counts a crash nor
  // touches the replacement.
  intentional_kill_pid_ = command_pid_;
  killCommand();
  if (Error err = swapper_.Rollback()) {
    logger_.LogError("[CORE] Rollback failed: ", err);
  }
  setState(CoreState::kIdle);
  spawnOrRetry();
}

bool Supervisor::TryBeginUpdate(CoreState next, CoreState* busy_state) {
  // Reserved without a log line; the update logs its own move.
  CoreState expected = CoreState::kIdle;
  if (state_.compare_exchange_strong(expected, next)) return true;
  if (busy_state) *busy_state = expected;
  return false;
}

Error Supervisor::ValidateUpdateSource(const std::string& path,
                                       UpdateTarget target) {
  return CheckUpdateSource(path, base_dir_, target);
}

void Supervisor::LaunchApplyUpdate(const std::string& path) {
  if (Error err = startBackground("apply-update",
                                  [this, path] { ApplyUpdate(path); })) {
    logger_.LogError("[CORE] Cannot start the update: ", err);
    setState(CoreState::kIdle);
  }
}

void Supervisor::LaunchCoreUpdate(const std::string& path,
                                  const std::string& expected_hash) {
  if (Error err = startBackground("core-update", [this, path, expected_hash] {
        PerformCoreUpdate(path, expected_hash);
      })) {
    logger_.LogError("[CORE] Cannot start the self-update: ", err);
    setState(CoreState::kIdle);
  }
}

void Supervisor::ApplyUpdate(const std::string& path) {
  MutexLock lock(mu_);
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] UPGRADE: Applying update from: ", path);
  logger_.LogInfo(kBanner);
  setState(CoreState::kSwapping);

  // The path comes over the pipe: the swapper refuses what must not be
  // installed (a NUL byte in it, a link) before anything moves.
  if (Error err = swapper_.StageUpdate(path)) {
    if (err.Is(ErrorKind::kNotFound)) {
      logger_.LogError("[CORE] Update binary not found: ", path);
    } else {
      logger_.LogError("[CORE] Failed to stage new binary: ", err);
    }
    setState(CoreState::kIdle);
    return;
  }
  const std::string staged = swapper_.Paths().staged;
  intentional_kill_pid_ = command_pid_;
  killCommand();
  clock_.Sleep(kPauseBeforeSwap);
  if (Error err = swapper_.AtomicSwap(staged)) {
    logger_.LogError("[CORE] Atomic swap failed: ", err);
    intentional_kill_pid_ = 0;
    // The swap put the running build back in place (or left it there). Its
    // kill is no longer marked, so its watcher restarts it by the rules for
    // an ended Command once this releases mu_.
    setState(CoreState::kIdle);
    return;
  }
  setState(CoreState::kIdle);
  clock_.Sleep(kPauseBeforeSpawn);
  spawnOrRetry();
  schedulePostUpgradeEnforcement();
}

// ---------------------------------------------------------------------------
// The Core's self-update.

void Supervisor::PerformCoreUpdate(const std::string& path,
                                   const std::string& expected_hash) {
  {
    MutexLock lock(mu_);
    setState(CoreState::kHandoff);
  }
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] UPDATE: Beginning Core self-replacement");
  logger_.LogInfo("[CORE] Architecture: SCM Service Restart");
  logger_.LogInfo(kBanner);

  if (!CheckCoreUpdate(path, expected_hash, base_dir_, logger_)) {
    setState(CoreState::kIdle);
    return;
  }

  logger_.LogInfo("[CORE] Terminating Command process (scorched earth)...");
  std::shared_ptr<Process> held;
  {
    MutexLock lock(mu_);
    // From here until the process ends or the update has failed, nothing
    // spawns a Command: restart timers, the enforcement and the grace
    // verdict all look at this mark under mu_.
    handing_off_ = true;
    if (grace_timer_) grace_timer_->Stop();
    held = command_proc_;
    // Its watcher neither counts a crash nor restarts it.
    intentional_kill_pid_ = command_pid_;
    command_proc_.reset();
    command_pid_ = 0;
    setHealthy(false);
    state_manager_.ClearCommand();
    saveState("self-update");
  }
  if (held) {
    held->Terminate().Ignore();
    // Its watcher waits on the same process; the exit code is shared.
    held->Wait().error().Ignore();
    logger_.LogInfo("[CORE] Command process terminated");
  }
  env_.process_table->KillAllByImage(CommandImageName()).Ignore();
  logger_.LogInfo("[CORE] Stopping IPC server");
  if (ipc_server_) ipc_server_->Stop();
  clock_.Sleep(kPauseAfterPipeStop);

  logger_.LogInfo("[CORE] Performing binary swap...");
  if (PromoteCoreBinary(path, base_dir_, logger_)) {
    resumeAfterFailedHandoff();
    return;
  }
  logger_.LogInfo("[CORE] Binary swap complete");
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] UPDATE COMPLETE - Triggering SCM restart");
  logger_.LogInfo(kBanner);
  // Nothing that is still pending may act before the process ends.
  shutdown_.Raise();
  clock_.Sleep(kPauseBeforeExit);
  env_.exit_process(1);
}

void Supervisor::resumeAfterFailedHandoff() {
  logger_.LogWarning("[CORE] Self-update failed - resuming supervision");
  if (ipc_server_) {
    if (Error err = ipc_server_->Start()) {
      logger_.LogError("[CORE] Failed to restart IPC server: ", err);
    }
  }
  MutexLock lock(mu_);
  handing_off_ = false;
  setState(CoreState::kIdle);
  spawnOrRetry();
}

// ---------------------------------------------------------------------------
// Ownership enforcement.

void Supervisor::runEnforcement() {
  CommandState owned;
  int64_t epoch;
  {
    MutexLock lock(mu_);
    owned = state_manager_.GetCommand();
    epoch = current_epoch_;
  }
  // The record may change while the processes are listed and killed (a
  // spawn, a watcher's clearing); a pass acts only on the record it read.
  auto unchanged = [&] {
    CommandState now = state_manager_.GetCommand();
    return now.PID == owned.PID && now.Epoch == owned.Epoch;
  };
  auto still_owned = [&] {
    MutexLock lock(mu_);
    return unchanged();
  };
  // The Core's own handle is the witness that its Command runs, whatever
  // name the system lists it under.
  auto owned_runs = [&] {
    MutexLock lock(mu_);
    return command_proc_ && command_pid_ == owned.PID &&
           !command_proc_->HasExited();
  };
  EnforcementResult result = enforcer_.EnforceOwnership(
      owned.PID, owned.Epoch, epoch, still_owned, owned_runs);
  if (result.respawn && !result.aborted) {
    MutexLock lock(mu_);
    if (command_proc_ && command_pid_ == owned.PID &&
        command_proc_->HasExited()) {
      // It just ended and its watcher has yet to see it: the watcher counts
      // the crash and restarts it, by the rules for an ended Command.
      logger_.LogDebug("[CORE] ENFORCER: PID=", owned.PID,
                       " has ended; leaving it to its watcher");
    } else if (handing_off_) {
      logger_.LogDebug("[CORE] ENFORCER: the Core is being replaced");
    } else if (unchanged()) {
      state_manager_.ClearCommand();
      saveState("enforcement");
      command_proc_.reset();
      command_pid_ = 0;
      logger_.LogInfo("[CORE] ENFORCER: State cleared, respawning Command");
      spawnOrRetry();
    }
  }
  if (result.kills > 0) {
    logger_.LogInfo("[CORE] ENFORCER: Enforcement complete - ", result.kills,
                    " process(es) terminated");
  }
}

void Supervisor::schedulePostUpgradeEnforcement() {
  logger_.LogInfo(
      "[CORE] Scheduling post-upgrade enforcement in ",
      std::chrono::duration_cast<seconds>(kPostUpgradeEnforcementDelay).count(),
      "s");
  clock_.AfterFunc(kPostUpgradeEnforcementDelay, timer_callbacks_.Wrap([this] {
    if (shutdown_.IsRaised()) return;
    logger_.LogInfo("[CORE] Running post-upgrade enforcement");
    runEnforcement();
  }));
}

// ---------------------------------------------------------------------------
// Background work.

void Supervisor::cleanupOldBinaryAsync(std::string path) {
  // Waits before attempts 2, 3 and 4: 1, 5 and 10 seconds.
  constexpr seconds kWaits[] = {seconds(1), seconds(5), seconds(10)};
  constexpr int kAttempts = 4;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Error err = RemoveFile(path);
    if (!err) {
      logger_.LogInfo("[CORE] Old binary cleaned up successfully");
      return;
    }
    if (err.Is(ErrorKind::kNotFound)) return;
    if (attempt == kAttempts) {
      logger_.LogWarning(
          "[CORE] Failed to clean up old binary after retries (non-fatal): ",
          err);
      return;
    }
    logger_.LogDebug("[CORE] Cleanup attempt ", attempt,
                     " failed, retrying: ", err);
    clock_.Sleep(kWaits[attempt - 1]);
  }
}

Error Supervisor::startBackground(std::string name, std::function<void()> fn) {
  return threads_.Start(std::move(name), std::move(fn));
}

void Supervisor::saveState(std::string_view what) {
  if (Error err = state_manager_.Save()) {
    logger_.LogWarning("[CORE] Failed to save state (", what, "): ", err);
  }
}

}  // namespace zorvane
