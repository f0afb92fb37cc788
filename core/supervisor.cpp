/*
 * Connects the parts that keep one Command running and takes them through start, service and stop.
 * The constructor only wires: slot, checks and driver receive references to shared members, above
 * all the shutdown signal, and callbacks for what Start makes later. Start claims the pipe, raises
 * the epoch, kills leftovers, repairs the binaries, serves the pipe, spawns the Command and then
 * starts the checks, and that order matters. An update request reserves the slot, is prepared by
 * the driver and then runs on a background thread.
 */
#include "core/supervisor.h"

#include <algorithm>

#include "core/recovery.h"
#include "core/restart_policy.h"
#include "core/version.h"
#include "platform/file.h"
#include "platform/system.h"

namespace zorvane {
namespace {

using std::chrono::seconds;

constexpr std::string_view kBanner =
    "[CORE] ========================================";

constexpr auto kPauseAfterKillAll = seconds(1);

UpdateKind KindOf(UpdateTarget target) {
  return target == UpdateTarget::kCore ? UpdateKind::kCore
                                       : UpdateKind::kCommand;
}

}  // namespace

// Members are built in the order the header declares them, so the pointers handed out below name
// members already built. The callbacks capture this while ipc_server_ is still null and threads_
// not yet built, so none may be called during construction.
Supervisor::Supervisor(Logger& logger, std::string base_dir,
                       SupervisorEnvironment env)
    : logger_(logger),
      base_dir_(std::move(base_dir)),
      env_(std::move(env)),
      clock_(*env_.clock),
      state_manager_(base_dir_, clock_),
      ledger_(base_dir_, clock_, logger_),
      swapper_(logger_, base_dir_),
      enforcer_(logger_, *env_.process_table),
      metrics_(
          JoinPath(base_dir_, kMetricsFileName),
          [this] { return metricsSnapshot(); }, logger_),
      slot_([this] {
        SlotEnvironment slot;
        slot.clock = &clock_;
        slot.launcher = env_.launcher;
        slot.logger = &logger_;
        slot.state = &state_manager_;
        slot.swapper = &swapper_;
        slot.ledger = &ledger_;
        slot.shutdown = &shutdown_;
        slot.heartbeat_fresh = [this] { return heartbeatFresh(); };
        slot.start_watcher = [this](std::function<void()> watch) {
          return startBackground("watcher", std::move(watch));
        };
        slot.wrap_timer = [this](std::function<void()> fn) {
          return timer_callbacks_.Wrap(std::move(fn));
        };
        slot.end_orphans = env_.end_orphans;
        slot.command_output = env_.command_output;
        slot.version_probe_limit = env_.version_probe_limit;
        slot.core_pid = CurrentProcessId();
        slot.state_changed = [this] { metrics_.Changed(); };
        return slot;
      }()),
      checks_(
          clock_, logger_, slot_, enforcer_,
          [this] { return heartbeatFresh(); }, shutdown_,
          [this](std::function<void()> fn) {
            return timer_callbacks_.Wrap(std::move(fn));
          }),
      driver_([this] {
        UpdateDriverEnvironment driver;
        driver.clock = &clock_;
        driver.logger = &logger_;
        driver.slot = &slot_;
        driver.ledger = &ledger_;
        driver.swapper = &swapper_;
        driver.state = &state_manager_;
        driver.launcher = env_.launcher;
        driver.process_table = env_.process_table;
        driver.shutdown = &shutdown_;
        driver.base_dir = base_dir_;
        driver.version_probe_limit = env_.version_probe_limit;
        // Asked for at each use: the driver is built while ipc_server_ is null, and a pointer
        // copied here would stay null after Start.
        driver.pipe = [this] { return ipc_server_.get(); };
        driver.schedule_post_upgrade_enforcement = [this] {
          checks_.SchedulePostUpgradeEnforcement();
        };
        driver.exit_process = env_.exit_process;
        return driver;
      }()) {
  checks_.SetWatchdog(env_.watchdog_period, env_.watchdog_ping);
  state_manager_.SetSaveObserver([this] { metrics_.Changed(); });
  ledger_.SetChangeObserver([this] { metrics_.Changed(); });
}

Supervisor::~Supervisor() {
  // Tests end a supervisor; the process never does. Make sure nothing that
  // is still pending comes back to it.
  shutdown_.Raise();
  // Its watcher is among the threads joined below.
  slot_.Abandon();
  // A timer that fired before its Stop may still be about to call in.
  timer_callbacks_.Close();
  metrics_.Close();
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
  slot_.SetEpoch(state_manager_.IncrementEpoch());
  // Unlike the load, this must succeed. With 7 on disk this start runs as epoch 8; were 8 not
  // saved, the next start would read 7 and run as 8 again.
  if (Error err = state_manager_.Save()) {
    logger_.LogError("[CORE] FATAL: Failed to persist epoch: ", err);
    return err;
  }
  logger_.LogInfo("[CORE] Epoch incremented: ", old_epoch, " → ",
                  slot_.epoch());
  if (Error err = ledger_.Load()) {
    logger_.LogWarning("[CORE] Failed to load the update history: ", err);
  }
  core_start_time_.store(
      std::chrono::duration_cast<seconds>(clock_.WallNow().time_since_epoch())
          .count());
  if (Error err = startBackground("metrics", [this] { metrics_.Run(); })) {
    logger_.LogWarning("[CORE] Cannot keep the metrics file: ", err);
  } else {
    metrics_running_.store(true);
  }

  logger_.LogInfo(
      "[CORE] Establishing clean slate - killing all Command processes");
  // Must come before the recovery below, which renames and deletes files that a leftover Command
  // could still be running from.
  int64_t killed = enforcer_.KillAllCommandProcesses();
  if (killed > 0) {
    logger_.LogInfo("[CORE] Killed ", killed, " pre-existing process(es)");
    clock_.Sleep(kPauseAfterKillAll);
  }

  state_manager_.ClearCommand();
  slot_.Commit("clean slate");

  // The argument is evaluated first, so the files are repaired before the driver takes up a
  // pending update, and the result tells it whether a crashed build was rolled back. The pipe is
  // not served yet, so no new request gets in between.
  driver_.ResumePendingAtStart(resolveRecovery());

  if (ipc_server_) {
    // Served before the first spawn, so the Command finds the pipe when it begins to send
    // heartbeats.
    if (Error err = ipc_server_->Start()) return err;
  }

  if (Error err = slot_.SpawnFirst()) return err;

  if (Error err = startBackground("supervision", [this] { checks_.Run(); })) {
    return err;
  }

  logger_.LogInfo("[CORE] Supervisor fully initialized (epoch=", slot_.epoch(),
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
    // On its own thread because the retries can sleep for 16 seconds in all. old_core is copied,
    // since Start may return before the thread is done.
    if (Error err = startBackground("old-core-cleanup", [this, old_core] {
          cleanupOldBinaryAsync(old_core);
        })) {
      logger_.LogWarning("[CORE] Cannot clean up the old binary: ", err);
    }
  }
  return {};
}

// The signal goes up first because slot, checks and driver share it. The pipe stops before the
// slot, so that no request arrives while the Command is being ended.
void Supervisor::Stop() {
  logger_.LogInfo("[CORE] Supervisor stopping");
  shutdown_.Raise();
  slot_.StopGraceTimer();
  if (ipc_server_) ipc_server_->Stop();
  slot_.Stop();
  // The last word of a Core that ends, on this thread: the process may end
  // before the writer's thread runs again.
  if (metrics_running_.load()) metrics_.WriteNow().Ignore();
  logger_.LogInfo("[CORE] Supervisor stopped");
}

bool Supervisor::IsBusy() const { return slot_.State() != CoreState::kIdle; }

CoreState Supervisor::GetState() const { return slot_.State(); }

// The result singles out one case: false covers a repair, nothing to do and a failed rollback
// alike.
bool Supervisor::resolveRecovery() {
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
    return false;
  }
  if (!decision.rollback) return false;
  logger_.LogWarning("[CORE] Detected crash after upgrade, rolling back");
  slot_.SetRollingBack(true);
  Error err = swapper_.Rollback();
  if (err) {
    logger_.LogError("[CORE] Rollback failed: ", err);
  } else {
    // The count belongs to the build just removed; left in place, it would be held against the
    // restored one at the next start. A failed rollback does not reset it, so the next start can
    // still decide on it.
    state_manager_.ResetCrashCount();
    slot_.Commit("rollback");
  }
  slot_.SetRollingBack(false);
  return !err;
}

bool Supervisor::heartbeatFresh() {
  return ipc_server_ && ipc_server_->IsHealthy();
}

// ---------------------------------------------------------------------------
// The face the pipe server talks to.

std::string Supervisor::RecordedVersion() {
  return state_manager_.Get().Command.Version;
}

// The persisted fields come from one copy of the state, so PID, epoch and crash count belong
// together. The slot and the ledger are asked separately and may already be a step further.
CoreStatusDetails Supervisor::StatusDetails() {
  const PersistentState record = state_manager_.Get();
  CoreStatusDetails details;
  details.CorePid = CurrentProcessId();
  details.CoreEpoch = record.CoreEpoch;
  details.State = std::string(ToString(slot_.State()));
  details.CrashCount = record.CrashCount;
  details.Distress = record.Distress;
  details.CommandPid = record.Command.PID;
  // The same test as RestartGivenUp's: no Command, and the crash count that
  // stops the restarts.
  details.GaveUp =
      details.CommandPid == 0 && DecideAfterCrash(record.CrashCount).give_up;
  // A tick count of the clock's Now, where 0 means no start is known. Started at 100 s and asked
  // at 165.9 s, the Command has been up for 65 seconds: the cast drops the fraction, and max turns
  // a negative span into 0.
  const Duration::rep started = slot_.command_started();
  if (details.CommandPid != 0 && started != 0) {
    const Duration up = clock_.Now().time_since_epoch() - Duration(started);
    details.CommandUptimeSeconds =
        std::max<int64_t>(0, std::chrono::duration_cast<seconds>(up).count());
  }
  details.LastExitCode = slot_.last_exit_code();
  details.LastUpdate = ledger_.Last();
  return details;
}

MetricsSnapshot Supervisor::metricsSnapshot() {
  const CoreStatusDetails details = StatusDetails();
  MetricsSnapshot s;
  s.core_version = kVersion;
  s.core_pid = details.CorePid;
  s.core_start_time = core_start_time_.load();
  s.epoch = details.CoreEpoch;
  s.state = details.State;
  const Duration::rep started = slot_.command_started();
  s.command_up = details.CommandPid != 0 && started != 0;
  s.command_pid = details.CommandPid;
  if (s.command_up) {
    // Once per run, so that the time never moves between writes.
    if (started != metrics_command_started_) {
      // Wall time less uptime: at 1000 s with 40 s of uptime, the start is 960. Worked out at each
      // write, rounding or a clock adjustment could give 959 or 961, which would look like a
      // restart.
      const Duration up = clock_.Now().time_since_epoch() - Duration(started);
      metrics_command_started_ = started;
      metrics_command_start_time_ =
          std::chrono::duration_cast<seconds>(
              (clock_.WallNow() - up).time_since_epoch())
              .count();
    }
    s.command_start_time = metrics_command_start_time_;
    s.command_version = RecordedVersion();
  }
  s.last_exit_code = details.LastExitCode;
  // Run 4 means 3 restarts. The cast comes before the subtraction, so that run 0 gives -1 and is
  // clamped to 0 instead of wrapping around.
  s.restarts =
      std::max<int64_t>(0, static_cast<int64_t>(slot_.current_run()) - 1);
  s.crash_count = details.CrashCount;
  s.distress = details.Distress;
  s.gave_up = details.GaveUp;
  const std::vector<UpdateRecord> updates = ledger_.All();
  if (!updates.empty()) s.last_update = updates.back();
  for (const UpdateRecord& update : updates) {
    // The enum value is the index: kPending counts at 0, kKept at 1. A new outcome needs a place
    // in the array as well.
    ++s.updates_by_outcome[static_cast<size_t>(update.Outcome)];
  }
  return s;
}

bool Supervisor::IsCommandProcess(int64_t pid) {
  const int64_t command = state_manager_.GetCommand().PID;
  return IsSameOrDescendant(pid, command, env_.parent_of);
}

void Supervisor::SetCommandVersion(const std::string& version) {
  slot_.SetCommandVersion(version);
}

Error Supervisor::RestartGivenUp() { return slot_.RestartGivenUp(); }

bool Supervisor::CanClearDistress() { return slot_.CanClearDistress(); }

void Supervisor::ClearDistress() { slot_.ClearDistress(); }

// kHandoff stands for a self-update; any other state asked for reserves a Command update.
bool Supervisor::TryBeginUpdate(CoreState next, CoreState* busy_state,
                                bool by_operator) {
  // Reserved without a log line; the update logs its own move.
  const UpdateKind kind =
      next == CoreState::kHandoff ? UpdateKind::kCore : UpdateKind::kCommand;
  return slot_.TryReserve(kind, by_operator, busy_state);
}

Error Supervisor::ValidateUpdateSource(const std::string& path,
                                       UpdateTarget target) {
  (void)target;
  return CheckUpdateSource(path);
}

Error Supervisor::PrepareUpdate(UpdateTarget target, const std::string& path,
                                const std::string& expected_hash,
                                bool allow_downgrade) {
  return driver_.Prepare(KindOf(target), path, expected_hash, allow_downgrade);
}

// Expects the reservation TryBeginUpdate took. The thread gets its own copy of path, because the
// caller's string may be gone before it runs.
void Supervisor::LaunchApplyUpdate(const std::string& path) {
  if (Error err = startBackground("apply-update",
                                  [this, path] { ApplyUpdate(path); })) {
    logger_.LogError("[CORE] Cannot start the update: ", err);
    // With no thread to finish the update, its record would stay pending and the reservation would
    // turn later requests away. The id is read before the release, while the reservation still
    // holds it. The outcome is kRefused because the new build never ran.
    if (auto id = slot_.ReservedUpdate()) {
      ledger_.Finish(*id, UpdateOutcome::kRefused, err.message());
    }
    slot_.ReleaseReservation();
  }
}

// The hash is not used here: PrepareUpdate is the call that hands it to the driver. A failed start
// is undone as in LaunchApplyUpdate.
void Supervisor::LaunchCoreUpdate(const std::string& path,
                                  const std::string& expected_hash) {
  (void)expected_hash;
  if (Error err = startBackground("core-update",
                                  [this, path] { PerformCoreUpdate(path); })) {
    logger_.LogError("[CORE] Cannot start the self-update: ", err);
    if (auto id = slot_.ReservedUpdate()) {
      ledger_.Finish(*id, UpdateOutcome::kRefused, err.message());
    }
    slot_.ReleaseReservation();
  }
}

void Supervisor::ApplyUpdate(const std::string& path) {
  driver_.ApplyUpdate(path);
}

void Supervisor::PerformCoreUpdate(const std::string& path) {
  driver_.PerformCoreUpdate(path);
}

// ---------------------------------------------------------------------------
// Background work.

void Supervisor::cleanupOldBinaryAsync(std::string path) {
  // Waits before attempts 2, 3 and 4: 1, 5 and 10 seconds.
  constexpr seconds kWaits[] = {seconds(1), seconds(5), seconds(10)};
  // One more than kWaits has entries, because the last attempt returns without waiting. Raising it
  // alone would index past the end of the array.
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

// On an error fn does not run, so a caller that holds something for it, such as an update's
// reservation, must give it back.
Error Supervisor::startBackground(std::string name, std::function<void()> fn) {
  return threads_.Start(std::move(name), std::move(fn));
}

}  // namespace zorvane
