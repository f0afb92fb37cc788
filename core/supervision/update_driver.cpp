#include "core/supervision/update_driver.h"

#include "core/core_update.h"
#include "core/enforcer/process_enforcer.h"
#include "core/sha256_file.h"
#include "core/update_trust.h"
#include "core/version_probe.h"
#include "core/version.h"
#include "platform/file.h"
#include "platform/service_host.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kBanner =
    "[CORE] ========================================";

constexpr auto kPauseBeforeSwap = seconds(2);
constexpr auto kPauseBeforeSpawn = milliseconds(250);
constexpr auto kPauseAfterPipeStop = milliseconds(500);
constexpr auto kPauseBeforeExit = milliseconds(100);

// The SHA-256 of `path`, or "" when it cannot be read.
std::string HashOrEmpty(const std::string& path) {
  Result<std::string> hash = computeFileHash(path);
  return hash.ok() ? *hash : std::string();
}

}  // namespace

UpdateDriver::UpdateDriver(UpdateDriverEnvironment env)
    : env_(std::move(env)),
      clock_(*env_.clock),
      logger_(*env_.logger),
      slot_(*env_.slot),
      ledger_(*env_.ledger),
      swapper_(*env_.swapper) {}

// ---------------------------------------------------------------------------
// Before the reply.

Error UpdateDriver::Prepare(UpdateKind kind, const std::string& path,
                            const std::string& expected_hash,
                            bool allow_downgrade) {
  const std::string from = kind == UpdateKind::kCommand
                               ? env_.state->GetCommand().Version
                               : std::string(kVersion);
  Result<UpdateRecord> record = ledger_.Begin(kind, path, from, slot_.epoch());
  if (!record.ok()) {
    // An update is acknowledged only once the next Core can learn of it.
    logger_.LogError("[CORE] Cannot record the update: ", record.error());
    slot_.ReleaseReservation();
    return record.error().Wrap("cannot record the update");
  }
  slot_.AttachUpdate(record->Id);
  return kind == UpdateKind::kCommand
             ? prepareCommand(*record, allow_downgrade)
             : prepareCore(*record, expected_hash, allow_downgrade);
}

Error UpdateDriver::checkSignature(const UpdateRecord& record,
                                   const std::string& staged, bool* moved) {
  *moved = false;
  const std::string source_sig = record.Path + std::string(kSignatureSuffix);
  const std::string staged_sig = staged + std::string(kSignatureSuffix);
  if (source_sig != staged_sig) {
    if (Error err = RenameReplace(source_sig, staged_sig);
        err && !err.Is(ErrorKind::kNotDurable)) {
      if (err.Is(ErrorKind::kNotFound)) {
        return Error::Msg("no signature: " + source_sig + ": no such file",
                          ErrorKind::kNotFound);
      }
      return err.Wrap("no signature: " + source_sig);
    }
    *moved = true;
  }
  std::string signer;
  Error err = CheckUpdateSignature(env_.base_dir, staged, &signer);
  if (err) {
    settleSignature(record, staged, *moved, /*accepted=*/false);
    *moved = false;
    // Told by the names the requester knows.
    std::string text = err.message();
    for (size_t at = 0; (at = text.find(staged, at)) != std::string::npos;
         at += record.Path.size()) {
      text.replace(at, staged.size(), record.Path);
    }
    return Error::Msg(std::move(text), err.kind());
  }
  logger_.LogInfo("[CORE] Update signed by ", signer);
  return {};
}

Error UpdateDriver::checkDowngrade(const std::string& running,
                                   const std::string& version,
                                   bool allow_downgrade) {
  if (!IsDowngrade(running, version)) return {};
  if (allow_downgrade) {
    logger_.LogWarning("[CORE] Downgrade from ", running, " to ", version,
                       " allowed by the operator");
    return {};
  }
  logger_.LogWarning("[CORE] Downgrade from ", running, " to ", version,
                     " refused");
  return Error::Msg("downgrade: " + version + " is older than the running " +
                    running);
}

void UpdateDriver::settleSignature(const UpdateRecord& record,
                                   const std::string& staged, bool moved,
                                   bool accepted) {
  const std::string staged_sig = staged + std::string(kSignatureSuffix);
  if (accepted) {
    // Never left to sign another build put under the staged name later.
    if (Error err = RemoveFile(staged_sig);
        err && !err.Is(ErrorKind::kNotFound)) {
      logger_.LogWarning("[CORE] Cannot remove the checked signature: ", err);
    }
    return;
  }
  if (!moved) return;
  if (Error err = RenameReplace(staged_sig,
                                record.Path + std::string(kSignatureSuffix));
      err && !err.Is(ErrorKind::kNotDurable)) {
    logger_.LogWarning("[CORE] Cannot put the signature back: ", err);
    RemoveFile(staged_sig).Ignore();
  }
}

Error UpdateDriver::prepareCommand(const UpdateRecord& record,
                                   bool allow_downgrade) {
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] UPGRADE: Applying update from: ", record.Path);
  logger_.LogInfo(kBanner);
  // The path comes over the pipe: the swapper refuses what must not be
  // installed (a NUL byte in it, a link) before anything moves.
  if (Error err = swapper_.StageUpdate(record.Path)) {
    if (err.Is(ErrorKind::kNotFound)) {
      logger_.LogError("[CORE] Update binary not found: ", record.Path);
    } else {
      logger_.LogError("[CORE] Failed to stage new binary: ", err);
    }
    return refuse(record.Id, "", "", err);
  }
  const std::string staged = swapper_.Paths().staged;
  if (UpdateKeysInForce(env_.base_dir)) {
    bool moved = false;
    if (Error err = checkSignature(record, staged, &moved)) {
      return refuse(record.Id, staged, record.Path, err);
    }
    // Signed: the build may run, to tell its version.
    const std::string version =
        ProbeVersion(*env_.launcher, logger_, staged, env_.version_probe_limit);
    Error older = checkDowngrade(record.FromVersion, version, allow_downgrade);
    settleSignature(record, staged, moved, /*accepted=*/!older);
    if (older) return refuse(record.Id, staged, record.Path, older);
  }
  // What was staged, so that the next Core can tell whether it is the build
  // in place should this one end before the verdict.
  const std::string hash = HashOrEmpty(staged);
  if (Error err =
          ledger_.Amend(record.Id, [&](UpdateRecord& r) { r.Sha256 = hash; })) {
    logger_.LogWarning("[CORE] Failed to save the update history: ", err);
  }
  return {};
}

Error UpdateDriver::prepareCore(const UpdateRecord& record,
                                const std::string& expected_hash,
                                bool allow_downgrade) {
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] UPDATE: Beginning Core self-replacement");
  logger_.LogInfo(ServiceManagerWords().restart_architecture);
  logger_.LogInfo(kBanner);
  if (!FileExists(record.Path)) {
    logger_.LogError("[CORE] UPDATE FAILED: New binary not found: ",
                     record.Path);
    return refuse(
        record.Id, "", "",
        Error::Msg(record.Path + ": no such file", ErrorKind::kNotFound));
  }
  // Staged in the base directory first: from here on no one but the Core
  // can change what is checked and then installed.
  const std::string staged = JoinPath(env_.base_dir, StagedCoreBinaryName());
  if (Error err = swapper_.StageFile(record.Path, staged)) {
    logger_.LogError("[CORE] UPDATE FAILED: Cannot stage new binary: ", err);
    return refuse(record.Id, "", "", err);
  }
  // The Core runs as root or LocalSystem: once in place, its build may be
  // changed by no one else, as a Command build may not.
  if (Error err = RestrictToOwner(staged)) {
    logger_.LogError("[CORE] UPDATE FAILED: Cannot protect new binary: ", err);
    return refuse(record.Id, staged, record.Path, err);
  }
  const bool keys = UpdateKeysInForce(env_.base_dir);
  bool moved = false;
  if (keys) {
    if (Error err = checkSignature(record, staged, &moved)) {
      logger_.LogError("[CORE] UPDATE FAILED: ", err);
      return refuse(record.Id, staged, record.Path, err);
    }
  }
  std::string version;
  Error refused =
      CheckStagedCoreBuild(staged, expected_hash, *env_.launcher,
                           env_.version_probe_limit, logger_, &version);
  if (!refused && keys) {
    refused = checkDowngrade(kVersion, version, allow_downgrade);
  }
  if (keys) settleSignature(record, staged, moved, /*accepted=*/!refused);
  if (refused) return refuse(record.Id, staged, record.Path, refused);
  const std::string hash = HashOrEmpty(staged);
  if (Error err = ledger_.Amend(record.Id, [&](UpdateRecord& r) {
        r.Sha256 = hash;
        r.ToVersion = version;
      })) {
    logger_.LogWarning("[CORE] Failed to save the update history: ", err);
  }
  return {};
}

Error UpdateDriver::refuse(int64_t id, const std::string& staged,
                           const std::string& source, Error why) {
  if (!staged.empty() && staged != source) {
    if (Error err = RenameReplace(staged, source);
        err && !err.Is(ErrorKind::kNotDurable)) {
      logger_.LogWarning("[CORE] Cannot put the refused build back: ", err);
      RemoveFile(staged).Ignore();
    }
  }
  ledger_.Finish(id, UpdateOutcome::kRefused, why.message());
  slot_.ReleaseReservation();
  return why;
}

// ---------------------------------------------------------------------------
// The Command's update.

void UpdateDriver::ApplyUpdate(const std::string& path) {
  (void)path;
  const std::optional<int64_t> id = slot_.ReservedUpdate();
  MutexLock lock(slot_.mu());
  const std::string staged = swapper_.Paths().staged;
  slot_.EndRun(RunEnd::kUpdate);
  clock_.Sleep(kPauseBeforeSwap);
  if (Error err = swapper_.AtomicSwap(staged)) {
    logger_.LogError("[CORE] Atomic swap failed: ", err);
    // The swap put the running build back in place (or left it there). Its
    // end is its own again, so its watcher restarts it by the rules for an
    // ended Command once this releases the lock.
    slot_.ReviveEndedRun();
    if (id) ledger_.Finish(*id, UpdateOutcome::kRefused, err.message());
    slot_.ReleaseReservation();
    return;
  }
  if (id) {
    if (Error err = ledger_.Amend(
            *id, [](UpdateRecord& r) { r.Stage = UpdateStage::kInstalled; })) {
      logger_.LogWarning("[CORE] Failed to save the update history: ", err);
    }
  }
  clock_.Sleep(kPauseBeforeSpawn);
  slot_.SpawnUpdatedBuild(id.value_or(0));
  env_.schedule_post_upgrade_enforcement();
}

// ---------------------------------------------------------------------------
// The Core's self-update.

void UpdateDriver::PerformCoreUpdate(const std::string& path) {
  const int64_t id = slot_.ReservedUpdate().value_or(0);
  logger_.LogInfo("[CORE] Terminating Command process (scorched earth)...");
  std::shared_ptr<Process> held;
  {
    MutexLock lock(slot_.mu());
    held = slot_.SuspendForHandoff();
  }
  if (held) {
    held->Terminate().Ignore();
    // Its watcher waits on the same process; the exit code is shared.
    held->Wait().error().Ignore();
    logger_.LogInfo("[CORE] Command process terminated");
  }
  env_.process_table->KillAllByImage(CommandImageName()).Ignore();
  logger_.LogInfo("[CORE] Stopping IPC server");
  PipeService* pipe = env_.pipe ? env_.pipe() : nullptr;
  if (pipe) pipe->Stop();
  clock_.Sleep(kPauseAfterPipeStop);

  logger_.LogInfo("[CORE] Performing binary swap...");
  const std::string staged = JoinPath(env_.base_dir, StagedCoreBinaryName());
  if (Error err = PromoteCoreBinary(staged, env_.base_dir, logger_)) {
    // The build goes back to the requester, as a refused one does.
    if (Error back = RenameReplace(staged, path);
        back && !back.Is(ErrorKind::kNotDurable)) {
      logger_.LogWarning("[CORE] Cannot put the refused build back: ", back);
    }
    resumeAfterFailedHandoff(id, err);
    return;
  }
  logger_.LogInfo("[CORE] Binary swap complete");
  logger_.LogInfo(kBanner);
  logger_.LogInfo(ServiceManagerWords().restart_trigger);
  logger_.LogInfo(kBanner);
  // Nothing that is still pending may act before the process ends.
  env_.shutdown->Raise();
  clock_.Sleep(kPauseBeforeExit);
  env_.exit_process(1);
}

void UpdateDriver::resumeAfterFailedHandoff(int64_t id, const Error& why) {
  logger_.LogWarning("[CORE] Self-update failed - resuming supervision");
  ledger_.Finish(id, UpdateOutcome::kRefused, why.message());
  PipeService* pipe = env_.pipe ? env_.pipe() : nullptr;
  if (pipe) {
    if (Error err = pipe->Start()) {
      logger_.LogError("[CORE] Failed to restart IPC server: ", err);
    }
  }
  MutexLock lock(slot_.mu());
  slot_.ResumeAfterHandoff();
}

// ---------------------------------------------------------------------------
// At start.

void UpdateDriver::ResumePendingAtStart(bool rolled_back) {
  std::optional<UpdateRecord> pending = ledger_.Pending();
  if (!pending) return;
  const UpdateRecord& record = *pending;
  if (record.Kind == UpdateKind::kCore) {
    // This Core runs from the file the update installed, or it does not.
    const std::string self = JoinPath(env_.base_dir, CoreBinaryName());
    if (!record.Sha256.empty() && HashOrEmpty(self) == record.Sha256) {
      ledger_.Finish(record.Id, UpdateOutcome::kKept, "", kVersion);
    } else {
      ledger_.Finish(record.Id, UpdateOutcome::kInterrupted,
                     "the Core ended before the new build was installed");
    }
    RemoveFile(JoinPath(env_.base_dir, StagedCoreBinaryName())).Ignore();
    return;
  }
  if (rolled_back && record.Stage == UpdateStage::kInstalled) {
    ledger_.Finish(record.Id, UpdateOutcome::kRolledBack,
                   "crashed before the Core ended");
    return;
  }
  const BinaryPaths paths = swapper_.Paths();
  MutexLock lock(slot_.mu());
  if (swapper_.InspectBinaries().staged) {
    // Acknowledged, staged and not yet installed when the Core ended: the
    // build the requester was promised goes in now, and its first window
    // judges it like any update's.
    logger_.LogWarning("[CORE] Completing update ", record.Id, " from ",
                       record.Path);
    if (Error err = swapper_.AtomicSwap(paths.staged)) {
      logger_.LogError("[CORE] Atomic swap failed: ", err);
      ledger_.Finish(
          record.Id, UpdateOutcome::kInterrupted,
          "could not be installed after a restart: " + err.message());
      return;
    }
  } else if (record.Sha256.empty() ||
             HashOrEmpty(paths.current) != record.Sha256) {
    ledger_.Finish(record.Id, UpdateOutcome::kInterrupted,
                   "the Core ended before the new build was installed");
    return;
  }
  if (Error err = ledger_.Amend(record.Id, [](UpdateRecord& r) {
        r.Stage = UpdateStage::kInstalled;
      })) {
    logger_.LogWarning("[CORE] Failed to save the update history: ", err);
  }
  slot_.JudgeAtFirstWindow(record.Id);
}

}  // namespace zorvane
