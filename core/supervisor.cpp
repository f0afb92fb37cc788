#include "core/supervisor.h"

#include <algorithm>

#include "core/sha256_file.h"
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

// The restart delay for a crash count (after its increment).
Duration RestartDelay(int64_t count) {
  switch (count) {
    case 1:
      return seconds(0);
    case 2:
      return seconds(5);
    case 3:
      return seconds(30);
    default:
      return seconds(300);
  }
}

}  // namespace

std::string CoreBinaryName() {
  return "zorvane-core" + std::string(kExeSuffix);
}

std::string OldCoreBinaryName() {
  return "zorvane-core.old" + std::string(kExeSuffix);
}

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
  std::vector<Background> threads;
  {
    MutexLock lock(threads_mu_);
    threads.swap(threads_);
  }
  for (Background& b : threads) b.thread.join();
}

Error Supervisor::Start() {
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] Supervisor starting - EPOCH MODEL");
  logger_.LogInfo(kBanner);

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
  state_manager_.Save().Ignore();

  if (Error err = resolveRecovery()) return err;

  if (env_.make_pipe_service) {
    ipc_server_ = env_.make_pipe_service(*this);
    if (Error err = ipc_server_->Start()) return err;
  }

  {
    MutexLock lock(mu_);
    if (Error err = spawnCommand()) return err;
  }

  startBackground([this] { supervisionLoop(); });
  startBackground([this] { enforcementLoop(); });

  logger_.LogInfo("[CORE] Supervisor fully initialized (epoch=", current_epoch_,
                  ")");

  if (env_.check_recovery_settings) {
    startBackground([this] { env_.check_recovery_settings(logger_); });
  }

  std::string old_core = JoinPath(base_dir_, OldCoreBinaryName());
  if (FileExists(old_core)) {
    logger_.LogInfo(
        "[CORE] Detected old binary from previous update, cleaning up...");
    startBackground([this, old_core] { cleanupOldBinaryAsync(old_core); });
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
    state_manager_.Save().Ignore();
  }
  logger_.LogInfo("[CORE] Supervisor stopped");
}

bool Supervisor::IsBusy() {
  MutexLock lock(mu_);
  return state_.load() != CoreState::kIdle;
}

CoreState Supervisor::GetState() {
  MutexLock lock(mu_);
  return state_.load();
}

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

  if (!present.current) {
    if (present.staged) {
      logger_.LogWarning("[CORE] Completing interrupted upgrade");
      Error err = swapper_.CompleteNewInstall();
      if (!err) return {};
      logger_.LogError("[CORE] Failed to complete interrupted upgrade: ", err);
    }
    if (present.previous) {
      logger_.LogWarning("[CORE] Emergency restore from old binary");
      Error err = swapper_.EmergencyRestore();
      if (!err) return {};
      logger_.LogError("[CORE] Emergency restore failed: ", err);
    }
    logger_.LogError(
        "[CORE] FATAL: No command binary available. Awaiting reinstall.");
    return {};
  }

  if (present.previous && record.CrashCount > 0) {
    logger_.LogWarning("[CORE] Detected crash after upgrade, rolling back");
    setState(CoreState::kRollingBack);
    if (Error err = swapper_.Rollback()) {
      logger_.LogError("[CORE] Rollback failed: ", err);
    } else {
      state_manager_.ResetCrashCount();
      state_manager_.Save().Ignore();
    }
    setState(CoreState::kIdle);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Spawning and watching the Command.

Error Supervisor::spawnCommand() {
  std::string path = swapper_.Paths().current;
  if (!FileExists(path)) {
    logger_.LogError("[CORE] Cannot spawn Command: binary not found");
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
  spec.new_process_group = true;

  state_manager_.SetCommand(0, current_epoch_, version);
  if (Error err = state_manager_.Save()) {
    logger_.LogWarning("[CORE] Failed to pre-persist Command state: ", err);
  }

  auto started = env_.launcher->Start(spec);
  if (!started.ok()) {
    logger_.LogError("[CORE] Failed to spawn Command: ", started.error());
    return started.error();
  }
  std::shared_ptr<Process> process = std::move(started).value();
  command_proc_ = process;
  command_pid_ = process->pid();
  start_time_ = clock_.Now();

  state_manager_.SetCommand(command_pid_, current_epoch_, version);
  if (Error err = state_manager_.Save()) {
    logger_.LogError("[CORE] Failed to persist Command ownership: ", err);
    // The Core never runs a Command that the file does not name. No
    // watcher was started for it, so reap it here; it is already killed.
    killCommand();
    process->Wait().error().Ignore();
    return err;
  }
  logger_.LogInfo("[CORE] Command spawned: PID=", command_pid_,
                  " epoch=", current_epoch_);
  startGraceWindow();
  MonoTime started_at = start_time_;
  startBackground(
      [this, process, started_at] { monitorProcess(process, started_at); });
  return {};
}

void Supervisor::killCommand() {
  if (!command_proc_ && command_pid_ == 0) return;
  logger_.LogInfo("[CORE] Killing Command PID=", command_pid_);
  env_.process_table->KillTree(command_pid_).Ignore();
  if (command_proc_) command_proc_->Terminate().Ignore();
  command_proc_.reset();
  command_pid_ = 0;
  state_manager_.ClearCommand();
  state_manager_.Save().Ignore();
}

void Supervisor::monitorProcess(std::shared_ptr<Process> process,
                                MonoTime started) {
  const int64_t pid = process->pid();
  auto waited = process->Wait();
  int64_t code = waited.ok() ? *waited : 0;
  double run_time =
      std::chrono::duration<double>(clock_.Now() - started).count();
  logger_.LogWarning("[CORE] Command exited: code=", code,
                     " duration=", run_time, "s");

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
      // Cleared under mu_, so that a spawn made meanwhile is never wiped. A
      // long run's reset of the crash count goes into the same write.
      state_manager_.ClearCommand();
      if (!crashed) state_manager_.ResetCrashCount();
      state_manager_.Save().Ignore();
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

void Supervisor::SetCommandVersion(const std::string& version) {
  CommandState command = state_manager_.GetCommand();
  if (command.PID == 0 || command.Version == version) return;
  state_manager_.SetCommand(command.PID, command.Epoch, version);
  state_manager_.Save().Ignore();
  logger_.LogDebug("[CORE] Command version recorded: ", version);
}

// ---------------------------------------------------------------------------
// Crashes, restarts and distress.

void Supervisor::handleCrash() {
  int64_t count = state_manager_.IncrementCrashCount();
  logger_.LogWarning("[CORE] Crash detected (count=", count, ")");
  if (count >= 4) {
    logger_.LogError("[CORE] Distress threshold reached");
    state_manager_.SetDistress(true);
  }
  state_manager_.Save().Ignore();
  if (count >= 5) {
    logger_.LogError(
        "[CORE] Max crash count reached - stopping restart attempts");
    return;
  }
  Duration delay = RestartDelay(count);
  logger_.LogInfo("[CORE] Scheduling restart in ",
                  std::chrono::duration_cast<seconds>(delay).count(), "s");
  scheduleRestart(delay);
}

void Supervisor::scheduleRestart(Duration delay) {
  clock_.AfterFunc(delay, [this] {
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
    spawnCommand().Ignore();
  });
}

bool Supervisor::CanClearDistress() {
  return isHealthy() && state_.load() == CoreState::kIdle;
}

void Supervisor::ClearDistress() {
  state_manager_.SetDistress(false);
  state_manager_.Save().Ignore();
}

// ---------------------------------------------------------------------------
// Health.

void Supervisor::supervisionLoop() {
  std::unique_ptr<Ticker> ticker = clock_.NewTicker(kHealthPeriod);
  while (ticker->Wait(&shutdown_)) checkHealth();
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
  grace_timer_ =
      clock_.AfterFunc(kGraceWindow, [this] { onGraceWindowExpired(); });
  logger_.LogDebug("[CORE] Grace window started (",
                   std::chrono::duration_cast<seconds>(kGraceWindow).count(),
                   "s)");
}

void Supervisor::onGraceWindowExpired() {
  MutexLock lock(mu_);
  bool healthy = command_proc_ && ipc_server_ && ipc_server_->IsHealthy();
  if (healthy) {
    logger_.LogInfo("[CORE] Grace window passed - Command is healthy");
    setHealthy(true);
    state_manager_.ResetCrashCount();
    state_manager_.Save().Ignore();
    swapper_.CleanupOld();
    state_.store(CoreState::kIdle);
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
  spawnCommand().Ignore();
}

bool Supervisor::TryBeginUpdate(CoreState next, CoreState* busy_state) {
  MutexLock lock(mu_);
  CoreState now = state_.load();
  if (now != CoreState::kIdle) {
    if (busy_state) *busy_state = now;
    return false;
  }
  // Reserved without a log line; the update logs its own move.
  state_.store(next);
  return true;
}

void Supervisor::LaunchApplyUpdate(const std::string& path) {
  startBackground([this, path] { ApplyUpdate(path); });
}

void Supervisor::LaunchCoreUpdate(const std::string& path,
                                  const std::string& expected_hash) {
  startBackground(
      [this, path, expected_hash] { PerformCoreUpdate(path, expected_hash); });
}

void Supervisor::ApplyUpdate(const std::string& path) {
  MutexLock lock(mu_);
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] UPGRADE: Applying update from: ", path);
  logger_.LogInfo(kBanner);
  setState(CoreState::kSwapping);

  if (!FileExists(path)) {
    logger_.LogError("[CORE] Update binary not found: ", path);
    setState(CoreState::kIdle);
    return;
  }
  std::string staged = swapper_.Paths().staged;
  if (path != staged) {
    if (Error err = RenameReplace(path, staged)) {
      logger_.LogError("[CORE] Failed to stage new binary: ", err);
      setState(CoreState::kIdle);
      return;
    }
  }
  intentional_kill_pid_ = command_pid_;
  killCommand();
  clock_.Sleep(kPauseBeforeSwap);
  if (Error err = swapper_.AtomicSwap(staged)) {
    logger_.LogError("[CORE] Atomic swap failed: ", err);
    intentional_kill_pid_ = 0;
    setState(CoreState::kIdle);
    return;
  }
  setState(CoreState::kIdle);
  clock_.Sleep(kPauseBeforeSpawn);
  spawnCommand().Ignore();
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

  if (!FileExists(path)) {
    logger_.LogError("[CORE] UPDATE FAILED: New binary not found: ", path);
    setState(CoreState::kIdle);
    return;
  }
  if (!expected_hash.empty()) {
    auto hash = computeFileHash(path);
    if (!hash.ok()) {
      logger_.LogError("[CORE] UPDATE FAILED: Cannot compute hash: ",
                       hash.error());
      setState(CoreState::kIdle);
      return;
    }
    if (*hash != expected_hash) {
      logger_.LogError("[CORE] UPDATE FAILED: Hash mismatch");
      logger_.LogError("[CORE] Expected: ", expected_hash);
      logger_.LogError("[CORE] Actual:   ", *hash);
      setState(CoreState::kIdle);
      return;
    }
    logger_.LogInfo("[CORE] Hash validated: ", *hash);
  }

  logger_.LogInfo("[CORE] Terminating Command process (scorched earth)...");
  shutdown_.Raise();
  std::shared_ptr<Process> held;
  {
    MutexLock lock(mu_);
    if (grace_timer_) grace_timer_->Stop();
    held = command_proc_;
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
  std::string current = JoinPath(base_dir_, CoreBinaryName());
  std::string old = JoinPath(base_dir_, OldCoreBinaryName());
  RemoveFile(old).Ignore();
  // Where the running binary's name can be taken over while it runs, it
  // gets the fallback name as a second name, and the promotion replaces the
  // first in one step: at no moment, a power cut included, is there no Core
  // under its name for the service manager to start. Elsewhere it is moved
  // aside first.
  const bool aliased = AliasForReplacement(current, old);
  if (!aliased) {
    if (Error err = RenameReplace(current, old)) {
      logger_.LogError("[CORE] UPDATE FAILED: Cannot rename current binary: ",
                       err);
      setState(CoreState::kIdle);
      return;
    }
  }
  if (Error err = RenameReplace(path, current)) {
    logger_.LogError("[CORE] UPDATE FAILED: Cannot promote new binary: ", err);
    if (aliased) {
      RemoveFile(old).Ignore();
    } else if (Error restore = RenameReplace(old, current)) {
      logger_.LogError("[CORE] CRITICAL: Failed to restore old binary: ",
                       restore);
    }
    setState(CoreState::kIdle);
    return;
  }
  logger_.LogInfo("[CORE] Binary swap complete");
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] UPDATE COMPLETE - Triggering SCM restart");
  logger_.LogInfo(kBanner);
  clock_.Sleep(kPauseBeforeExit);
  env_.exit_process(1);
}

// ---------------------------------------------------------------------------
// Ownership enforcement.

void Supervisor::enforcementLoop() {
  std::unique_ptr<Ticker> ticker = clock_.NewTicker(kEnforcementPeriod);
  while (ticker->Wait(&shutdown_)) runEnforcement();
}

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
  EnforcementResult result =
      enforcer_.EnforceOwnership(owned.PID, owned.Epoch, epoch, still_owned);
  if (result.respawn && !result.aborted) {
    MutexLock lock(mu_);
    if (command_proc_ && command_pid_ == owned.PID &&
        command_proc_->HasExited()) {
      // It just ended and its watcher has yet to see it: the watcher counts
      // the crash and restarts it, by the rules for an ended Command.
      logger_.LogDebug("[CORE] ENFORCER: PID=", owned.PID,
                       " has ended; leaving it to its watcher");
    } else if (unchanged()) {
      state_manager_.ClearCommand();
      state_manager_.Save().Ignore();
      command_proc_.reset();
      command_pid_ = 0;
      logger_.LogInfo("[CORE] ENFORCER: State cleared, respawning Command");
      spawnCommand().Ignore();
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
  clock_.AfterFunc(kPostUpgradeEnforcementDelay, [this] {
    if (shutdown_.IsRaised()) return;
    logger_.LogInfo("[CORE] Running post-upgrade enforcement");
    runEnforcement();
  });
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

void Supervisor::startBackground(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(threads_mu_);
  // Join the threads that have finished, so a long run does not pile them up.
  auto finished =
      std::partition(threads_.begin(), threads_.end(),
                     [](const Background& b) { return !b.done->load(); });
  for (auto it = finished; it != threads_.end(); ++it) it->thread.join();
  threads_.erase(finished, threads_.end());
  threads_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

}  // namespace zorvane
