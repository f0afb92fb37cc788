#include "core/supervision/command_slot.h"

#include "core/enforcer/process_enforcer.h"
#include "core/restart_policy.h"
#include "core/version_probe.h"
#include "platform/file.h"

namespace zorvane {
namespace {

using std::chrono::seconds;

// A Command run shorter than this is a crash.
constexpr auto kCrashRunTime = seconds(10);
constexpr auto kGraceWindow = seconds(45);

}  // namespace

CommandSlot::CommandSlot(SlotEnvironment env)
    : env_(std::move(env)),
      clock_(*env_.clock),
      logger_(*env_.logger),
      record_(*env_.state),
      swapper_(*env_.swapper),
      ledger_(*env_.ledger) {}

// ---------------------------------------------------------------------------
// The state and the reservation.

void CommandSlot::publish(bool log_change) {
  CoreState next = CoreState::kIdle;
  if (reservation_ == UpdateKind::kCore) {
    next = CoreState::kHandoff;
  } else if (rolling_back_) {
    next = CoreState::kRollingBack;
  } else if (reservation_ && !update_installed_) {
    next = CoreState::kSwapping;
  } else if (grace_open_ && command_started_.load() != 0) {
    // A window judges a running Command; while none runs (a crash waits for
    // its restart, the restarts stopped, no build to start) the Core idles.
    next = CoreState::kGraceWindow;
  } else if (reservation_) {
    // The reserved update's build is in place but not running: it is still
    // the update's time.
    next = CoreState::kSwapping;
  }
  if (state_.exchange(next) != next && log_change) {
    logger_.LogDebug("[CORE] State → ", next);
  }
  if (env_.state_changed) env_.state_changed();
}

bool CommandSlot::TryReserve(UpdateKind kind, bool by_operator,
                             CoreState* busy_state) {
  MutexLock lock(state_mu_);
  // Taken from what the state is made of, not from the state shown: a
  // window whose Command crashed shows IDLE, and its build is still on
  // trial. A window that failed with nothing to roll back to stays open
  // until the next spawn; an operator may still install another build.
  const bool free = !stopping_ && !reservation_ && !rolling_back_ &&
                    (!grace_open_ || (by_operator && stuck_));
  if (!free) {
    if (busy_state) *busy_state = state_.load();
    return false;
  }
  reservation_ = kind;
  reserved_update_.reset();
  update_installed_ = false;
  publish();
  return true;
}

void CommandSlot::ReleaseReservation() {
  MutexLock lock(state_mu_);
  reservation_.reset();
  reserved_update_.reset();
  update_installed_ = false;
  publish();
}

void CommandSlot::AttachUpdate(int64_t update_id) {
  MutexLock lock(state_mu_);
  reserved_update_ = update_id;
}

std::optional<int64_t> CommandSlot::ReservedUpdate() {
  MutexLock lock(state_mu_);
  return reserved_update_;
}

void CommandSlot::SetRollingBack(bool rolling_back) {
  MutexLock lock(state_mu_);
  rolling_back_ = rolling_back;
  publish();
}

// ---------------------------------------------------------------------------
// Start and stop.

Error CommandSlot::SpawnFirst() {
  MutexLock lock(mu_);
  return spawnCommand();
}

void CommandSlot::Stop() {
  {
    MutexLock state_lock(state_mu_);
    stopping_ = true;
  }
  {
    MutexLock lock(mu_);
    suspended_ = true;
    if (grace_timer_) grace_timer_->Stop();
    EndRun(RunEnd::kStop);
    record_.ClearCommand();
    Commit("stop");
  }
  endOrphans();
}

void CommandSlot::Abandon() {
  MutexLock lock(mu_);
  suspended_ = true;
  if (grace_timer_) grace_timer_->Stop();
  if (isLive()) current_->process->Terminate().Ignore();
}

void CommandSlot::StopGraceTimer() {
  MutexLock lock(mu_);
  if (grace_timer_) grace_timer_->Stop();
}

// ---------------------------------------------------------------------------
// Runs.

bool CommandSlot::isCurrent(uint64_t run) const {
  return current_ && current_->id == run;
}

bool CommandSlot::isLive() const { return current_ && !current_->end; }

void CommandSlot::markNoCommand() {
  command_started_.store(0);
  MutexLock lock(state_mu_);
  publish();
}

Error CommandSlot::spawnCommand() {
  // A restart comes here with the ended Command's record changed in memory
  // only (see OnRunExited): every way out saves the record.
  if (suspended_) {
    logger_.LogDebug("[CORE] Spawn skipped: the Core is being replaced");
    Commit("spawn skipped");
    return {};
  }
  const std::string path = swapper_.Paths().current;
  if (!FileExists(path)) {
    logger_.LogError("[CORE] Cannot spawn Command: binary not found");
    Commit("no Command binary");
    return {};
  }
  std::string version =
      ProbeVersion(*env_.launcher, logger_, path, env_.version_probe_limit);
  // The build under judgement is known by the version of its first start.
  if (judged_update_ && judged_version_.empty()) judged_version_ = version;
  logger_.LogInfo("[CORE] Spawning Command: ", path);
  logger_.LogInfo("[CORE] → epoch=", epoch_, " version=", version);

  ProcessSpec spec;
  spec.program = path;
  spec.args = {"-m",        "agentsvc",
               "-epoch",    std::to_string(epoch_),
               "-core-pid", std::to_string(env_.core_pid)};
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
  record_.SetCommand(0, epoch_, version);

  auto started = env_.launcher->Start(spec);
  if (!started.ok()) {
    if (Error err = record_.Save()) {
      logger_.LogWarning("[CORE] Failed to pre-persist Command state: ", err);
    }
    logger_.LogError("[CORE] Failed to spawn Command: ", started.error());
    // A build that cannot even be started has failed its grace window at
    // once: the previous build, when there is one, takes its place.
    if (rollBackUnstartableBuild(started.error())) return spawnCommand();
    return started.error();
  }
  auto run = std::make_shared<Run>();
  run->id = ++last_run_id_;
  run->process = std::move(started).value();
  run->pid = run->process->pid();
  run->started = clock_.Now();
  current_ = run;
  command_started_.store(run->started.time_since_epoch().count());

  record_.SetCommand(run->pid, epoch_, version);
  if (Error err = record_.Save()) {
    logger_.LogError("[CORE] Failed to persist Command ownership: ", err);
    // The Core never runs a Command that the file does not name.
    discardUnwatched();
    return err;
  }
  // The watcher keeps the Command's output while it waits for its end.
  if (Error err = env_.start_watcher([this, run] { watch(run); })) {
    logger_.LogError("[CORE] Cannot watch Command PID=", run->pid, ": ", err);
    discardUnwatched();
    return err;
  }
  spawn_failures_ = 0;
  logger_.LogInfo("[CORE] Command spawned: PID=", run->pid, " epoch=", epoch_);
  startGraceWindow();
  return {};
}

void CommandSlot::SpawnOrRetry() {
  if (spawnCommand()) scheduleSpawnRetry();
}

void CommandSlot::scheduleSpawnRetry() {
  ++spawn_failures_;
  Duration delay = SpawnRetryDelay(spawn_failures_);
  logger_.LogWarning("[CORE] Command start failed - retrying in ",
                     std::chrono::duration_cast<seconds>(delay).count(), "s");
  scheduleRestart(delay, current_ ? current_->id : 0);
}

bool CommandSlot::rollBackUnstartableBuild(const Error& why) {
  const std::string reason = "could not start: " + why.message();
  if (!swapper_.InspectBinaries().previous) {
    finishJudgedUpdate(UpdateOutcome::kFailed,
                       reason + "; no previous build to roll back to");
    return false;
  }
  logger_.LogWarning("[CORE] Rolling back to previous version");
  {
    MutexLock lock(state_mu_);
    rolling_back_ = true;
    publish();
  }
  Error err = swapper_.Rollback();
  if (err) logger_.LogError("[CORE] Rollback failed: ", err);
  finishJudgedUpdate(
      err ? UpdateOutcome::kFailed : UpdateOutcome::kRolledBack,
      err ? reason + "; rollback failed: " + err.message() : reason);
  {
    // The rollback's spawn follows at once and opens its window; a failed
    // rollback leaves the state to whatever comes next.
    MutexLock lock(state_mu_);
    rolling_back_ = false;
    publish();
  }
  return !err;
}

void CommandSlot::discardUnwatched() {
  std::shared_ptr<Process> process = current_->process;
  EndRun(RunEnd::kStop);
  process->Wait().error().Ignore();
}

void CommandSlot::EndRun(RunEnd why) {
  if (!isLive()) return;
  logger_.LogInfo("[CORE] Killing Command PID=", current_->pid);
  current_->end = why;
  // By the Core's own handle: never a process that took a reused id.
  current_->process->TerminateTree().Ignore();
  markNoCommand();
  // A Command that is gone is not healthy: nothing may clear distress on
  // the strength of its heartbeats until its successor has passed its own
  // grace window.
  setHealthy(false);
  record_.ClearCommand();
  Commit("kill");
}

void CommandSlot::ReviveEndedRun() {
  if (current_ && current_->end == RunEnd::kUpdate) current_->end.reset();
}

void CommandSlot::SpawnUpdatedBuild(int64_t update_id) {
  if (suspended_) {
    // The Core stops: its record stays pending, and the next Core's first
    // window judges the build now in place.
    logger_.LogDebug("[CORE] Spawn skipped: the Core is being replaced");
    return;
  }
  judged_update_ = update_id;
  judged_version_.clear();
  SpawnOrRetry();
  if (judged_update_ == update_id && !isLive()) {
    // Nothing was started and no rollback took place: the new build is not
    // there to be judged.
    finishJudgedUpdate(UpdateOutcome::kFailed, "the new build did not start");
  }
}

void CommandSlot::JudgeAtFirstWindow(int64_t update_id) {
  judged_update_ = update_id;
  judged_version_.clear();
  MutexLock lock(state_mu_);
  reservation_ = UpdateKind::kCommand;
  reserved_update_ = update_id;
  update_installed_ = true;
  publish();
}

std::shared_ptr<Process> CommandSlot::SuspendForHandoff() {
  // From here until the process ends or the update has failed, nothing
  // spawns a Command: every spawn looks at this mark under mu_.
  suspended_ = true;
  if (grace_timer_) grace_timer_->Stop();
  std::shared_ptr<Process> held;
  if (isLive()) {
    held = current_->process;
    // Its watcher neither counts a crash nor restarts it.
    current_->end = RunEnd::kHandoff;
  }
  markNoCommand();
  setHealthy(false);
  record_.ClearCommand();
  Commit("self-update");
  return held;
}

void CommandSlot::ResumeAfterHandoff() {
  // A stop that came meanwhile stands.
  suspended_ = env_.shutdown->IsRaised();
  SpawnOrRetry();
  // Given back once the new window is open: the state goes from HANDOFF to
  // GRACE_WINDOW, never through IDLE.
  ReleaseReservation();
}

void CommandSlot::watch(const std::shared_ptr<Run>& run) {
  Process* process = run->process.get();
  if (env_.command_output) env_.command_output->CopyWhileRunning(*process);
  auto waited = process->Wait();
  const int64_t code = waited.ok() ? *waited : 0;
  const double run_time =
      std::chrono::duration<double>(clock_.Now() - run->started).count();
  // What the Command started and left running ends with it, before any
  // decision on its successor.
  process->TerminateTree().Ignore();
  endOrphans();
  // With every writer gone, what the pipe holds is the Command's last words.
  if (env_.command_output) env_.command_output->CopyHeld();
  logger_.LogWarning("[CORE] Command exited: code=", code,
                     " duration=", run_time, "s");
  last_exit_code_.store(code);
  onRunExited(run, run_time);
}

void CommandSlot::onRunExited(const std::shared_ptr<Run>& run,
                              double run_time) {
  const bool crashed =
      run_time < std::chrono::duration<double>(kCrashRunTime).count();
  {
    MutexLock lock(mu_);
    const std::optional<RunEnd> end = run->end;
    if (end == RunEnd::kUpdate || end == RunEnd::kRollback ||
        end == RunEnd::kHandoff) {
      logger_.LogInfo("[CORE] Intentional kill detected for PID=", run->pid,
                      ", skipping auto-restart");
      return;
    }
    if (!isCurrent(run->id) || end == RunEnd::kEnforcement) {
      // The enforcement forgot it, or a rollback replaced it: it is not ours
      // to clear, count or restart.
      logger_.LogDebug("[CORE] Exited PID=", run->pid,
                       " was replaced by PID=", isLive() ? current_->pid : 0);
      return;
    }
    // Its own end, or the stop's kill: counted like any end, and the stop's
    // shutdown keeps the restart from happening.
    run->end = RunEnd::kExited;
    markNoCommand();
    // Cleared under mu_, so that a spawn made meanwhile is never wiped. A
    // long run's reset of the crash count goes with it. Saved by
    // handleCrash when the restart waits; a restart that follows at once
    // saves them with its start, off the path from this exit to it.
    record_.ClearCommand();
    if (!crashed) record_.ResetCrashCount();
    // No restart follows a stop, whose last save may have gone before.
    if (env_.shutdown->IsRaised()) Commit("Command exit");
  }
  if (crashed) {
    handleCrash(run->id);
    return;
  }
  scheduleRestart(Duration::zero(), run->id);
}

void CommandSlot::endOrphans() {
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

// ---------------------------------------------------------------------------
// Crashes, restarts and distress.

void CommandSlot::handleCrash(uint64_t run) {
  int64_t count = record_.IncrementCrashCount();
  logger_.LogWarning("[CORE] Crash detected (count=", count, ")");
  const CrashDecision decision = DecideAfterCrash(count);
  if (decision.raise_distress) {
    logger_.LogError("[CORE] Distress threshold reached");
    record_.SetDistress(true);
  }
  // Persisted before a restart that waits is armed; an immediate restart
  // saves the count (and the ended Command's cleared record) with its start.
  if (decision.give_up || decision.delay > Duration::zero() ||
      env_.shutdown->IsRaised()) {
    Commit("crash");
  }
  if (decision.give_up) {
    logger_.LogError(
        "[CORE] Max crash count reached - stopping restart attempts");
    return;
  }
  logger_.LogInfo("[CORE] Scheduling restart in ",
                  std::chrono::duration_cast<seconds>(decision.delay).count(),
                  "s");
  scheduleRestart(decision.delay, run);
}

void CommandSlot::scheduleRestart(Duration delay, uint64_t after_run) {
  clock_.AfterFunc(
      delay, env_.wrap_timer([this, after_run] { onRestartDue(after_run); }));
}

void CommandSlot::onRestartDue(uint64_t after_run) {
  if (env_.shutdown->IsRaised()) return;
  MutexLock lock(mu_);
  if (env_.shutdown->IsRaised()) return;
  const bool same_run = current_ ? current_->id == after_run : after_run == 0;
  if (!same_run || isLive()) {
    // Another run started since (a rollback, an update or the enforcement
    // spawned one): a second would only be killed as a rogue.
    logger_.LogDebug("[CORE] Restart skipped: Command PID=",
                     isLive() ? current_->pid : 0, " is running");
    return;
  }
  SpawnOrRetry();
}

Error CommandSlot::RestartGivenUp() {
  MutexLock lock(mu_);
  if (env_.shutdown->IsRaised() || suspended_) {
    return Error::Msg("the Core is stopping");
  }
  if (isLive()) return Error::Msg("the Command is running");
  {
    MutexLock state_lock(state_mu_);
    if (reservation_ || rolling_back_) {
      return Error::Msg("an update is under way");
    }
  }
  const std::string path = swapper_.Paths().current;
  if (!FileExists(path)) return Error::Msg("no Command build at " + path);
  // After the give-up with a fresh count; during a back-off pause, or with
  // a build put in place by hand, at once and with the count as it is. A
  // restart still due finds this run and stands down.
  const int64_t crashes = record_.GetCrashCount();
  if (DecideAfterCrash(crashes).give_up) {
    record_.ResetCrashCount();
    Commit("restart");
    logger_.LogInfo("[CORE] Restart requested after ", crashes,
                    " crashes - crash count reset");
  } else {
    logger_.LogInfo("[CORE] Restart requested");
  }
  SpawnOrRetry();
  return {};
}

bool CommandSlot::CanClearDistress() {
  return IsHealthy() && state_.load() == CoreState::kIdle;
}

void CommandSlot::ClearDistress() {
  record_.SetDistress(false);
  Commit("distress cleared");
}

void CommandSlot::SetCommandVersion(const std::string& version) {
  // Set only while the record still names the Command it was read for, in
  // one step: a watcher that clears the record meanwhile is never undone.
  const int64_t pid = record_.GetCommand().PID;
  if (!record_.SetCommandVersion(pid, version)) return;
  Commit("version");
  logger_.LogDebug("[CORE] Command version recorded: ", version);
}

// ---------------------------------------------------------------------------
// The grace window and its verdict.

void CommandSlot::startGraceWindow() {
  if (grace_timer_) {
    grace_timer_->Stop();
    grace_timer_.reset();
  }
  {
    MutexLock lock(state_mu_);
    grace_open_ = true;
    stuck_ = false;
    rolling_back_ = false;
    if (judged_update_ && reserved_update_ == judged_update_) {
      update_installed_ = true;
    }
    publish();
  }
  setHealthy(false);
  const uint64_t run = current_->id;
  grace_timer_ = clock_.AfterFunc(kGraceWindow, env_.wrap_timer([this, run] {
    onGraceWindowExpired(run);
  }));
  logger_.LogDebug("[CORE] Grace window started (",
                   std::chrono::duration_cast<seconds>(kGraceWindow).count(),
                   "s)");
}

void CommandSlot::onGraceWindowExpired(uint64_t run) {
  MutexLock lock(mu_);
  // A timer that fired while an update or a self-update held mu_ judges a
  // window that no longer exists.
  if (!isCurrent(run) || suspended_) return;
  const bool healthy =
      isLive() && env_.heartbeat_fresh && env_.heartbeat_fresh();
  if (!healthy) {
    logger_.LogWarning("[CORE] Grace window failed - Command unhealthy");
    handleUnhealthyCommand();
    return;
  }
  setHealthy(true);
  record_.ResetCrashCount();
  Commit("grace window passed");
  swapper_.CleanupOld();
  finishJudgedUpdate(UpdateOutcome::kKept, "");
  {
    MutexLock state_lock(state_mu_);
    grace_open_ = false;
    stuck_ = false;
    publish(/*log_change=*/false);
  }
  // Said once the Core is IDLE: whoever reads it may send an update at once.
  logger_.LogInfo("[CORE] Grace window passed - Command is healthy");
}

void CommandSlot::handleUnhealthyCommand() {
  const std::string reason = isLive() ? "no heartbeat" : "crashed";
  if (!swapper_.InspectBinaries().previous) {
    {
      MutexLock lock(state_mu_);
      stuck_ = true;
      publish();
    }
    finishJudgedUpdate(UpdateOutcome::kFailed,
                       reason + "; no previous build to roll back to");
    return;
  }
  logger_.LogWarning("[CORE] Rolling back to previous version");
  {
    MutexLock lock(state_mu_);
    rolling_back_ = true;
    grace_open_ = false;
    publish();
  }
  // Its watcher neither counts a crash nor touches the replacement.
  EndRun(RunEnd::kRollback);
  Error err = swapper_.Rollback();
  if (err) logger_.LogError("[CORE] Rollback failed: ", err);
  finishJudgedUpdate(
      err ? UpdateOutcome::kFailed : UpdateOutcome::kRolledBack,
      err ? reason + "; rollback failed: " + err.message() : reason);
  SpawnOrRetry();
  MutexLock lock(state_mu_);
  rolling_back_ = false;
  publish();
}

void CommandSlot::finishJudgedUpdate(UpdateOutcome outcome,
                                     std::string reason) {
  if (!judged_update_) return;
  const int64_t id = *judged_update_;
  judged_update_.reset();
  // A kept build's version is the one it reports by now.
  std::string version = outcome == UpdateOutcome::kKept
                            ? record_.GetCommand().Version
                            : std::move(judged_version_);
  judged_version_.clear();
  ledger_.Finish(id, outcome, std::move(reason), std::move(version));
  MutexLock lock(state_mu_);
  if (reserved_update_ == id) {
    reservation_.reset();
    reserved_update_.reset();
    update_installed_ = false;
    publish();
  }
}

// ---------------------------------------------------------------------------
// Enforcement.

OwnedRun CommandSlot::Owned() {
  MutexLock lock(mu_);
  const CommandState record = record_.GetCommand();
  return {current_ ? current_->id : 0, record.PID, record.Epoch};
}

bool CommandSlot::StillOwned(const OwnedRun& owned) {
  MutexLock lock(mu_);
  const CommandState record = record_.GetCommand();
  const uint64_t run = current_ ? current_->id : 0;
  return run == owned.run && record.PID == owned.pid &&
         record.Epoch == owned.epoch;
}

bool CommandSlot::OwnedRuns(const OwnedRun& owned) {
  MutexLock lock(mu_);
  // The Core's own handle is the witness that its Command runs, whatever
  // name the system lists it under.
  return isLive() && current_->id == owned.run && current_->pid == owned.pid &&
         !current_->process->HasExited();
}

void CommandSlot::RespawnAfterEnforcement(const OwnedRun& owned) {
  MutexLock lock(mu_);
  if (isLive() && current_->id == owned.run && current_->process->HasExited()) {
    // It just ended and its watcher has yet to see it: the watcher counts
    // the crash and restarts it, by the rules for an ended Command.
    logger_.LogDebug("[CORE] ENFORCER: PID=", owned.pid,
                     " has ended; leaving it to its watcher");
    return;
  }
  if (suspended_) {
    logger_.LogDebug("[CORE] ENFORCER: the Core is being replaced");
    return;
  }
  const CommandState record = record_.GetCommand();
  const uint64_t run = current_ ? current_->id : 0;
  if (run != owned.run || record.PID != owned.pid ||
      record.Epoch != owned.epoch) {
    return;
  }
  if (isLive()) {
    current_->end = RunEnd::kEnforcement;
    markNoCommand();
  }
  record_.ClearCommand();
  Commit("enforcement");
  logger_.LogInfo("[CORE] ENFORCER: State cleared, respawning Command");
  SpawnOrRetry();
}

// ---------------------------------------------------------------------------
// Queries.

bool CommandSlot::HasSettledRun() {
  if (state_.load() != CoreState::kIdle) return false;
  // Looked at again under the lock: an update that held it may have moved
  // on to a new Command's grace window meanwhile.
  MutexLock lock(mu_);
  return state_.load() == CoreState::kIdle && isLive();
}

void CommandSlot::setHealthy(bool healthy) {
  MutexLock lock(health_mu_);
  healthy_ = healthy;
}

bool CommandSlot::IsHealthy() {
  MutexLock lock(health_mu_);
  return healthy_;
}

int64_t CommandSlot::command_pid() {
  MutexLock lock(mu_);
  return isLive() ? current_->pid : 0;
}

std::optional<int64_t> CommandSlot::last_exit_code() const {
  const int64_t code = last_exit_code_.load();
  if (code == kNoExitYet) return std::nullopt;
  return code;
}

uint64_t CommandSlot::current_run() {
  MutexLock lock(mu_);
  return current_ ? current_->id : 0;
}

void CommandSlot::Commit(std::string_view what) {
  if (Error err = record_.Save()) {
    logger_.LogWarning("[CORE] Failed to save state (", what, "): ", err);
  }
}

}  // namespace zorvane
