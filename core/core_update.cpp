#include "core/core_update.h"

#include "core/sha256_file.h"
#include "core/version_probe.h"
#include "platform/file.h"

namespace zorvane {

std::string CoreBinaryName() {
  return "zorvane-core" + std::string(kExeSuffix);
}

std::string OldCoreBinaryName() {
  return "zorvane-core.old" + std::string(kExeSuffix);
}

std::string StagedCoreBinaryName() {
  return "zorvane-core.new" + std::string(kExeSuffix);
}

Error CheckStagedCoreBuild(const std::string& staged,
                           const std::string& expected_hash,
                           ProcessLauncher& launcher,
                           std::chrono::milliseconds probe_limit,
                           Logger& logger, std::string* version) {
  if (!expected_hash.empty()) {
    auto hash = computeFileHash(staged);
    if (!hash.ok()) {
      logger.LogError("[CORE] UPDATE FAILED: Cannot compute hash: ",
                      hash.error());
      return hash.error().Wrap("cannot compute hash");
    }
    if (*hash != expected_hash) {
      logger.LogError("[CORE] UPDATE FAILED: Hash mismatch");
      logger.LogError("[CORE] Expected: ", expected_hash);
      logger.LogError("[CORE] Actual:   ", *hash);
      return Error::Msg("hash mismatch: expected " + expected_hash +
                        ", actual " + *hash);
    }
    logger.LogInfo("[CORE] Hash validated: ", *hash);
  }
  // Past the reply the Command and the pipe are torn down and the process
  // ends: a build that cannot even tell its version would leave the machine
  // with no Core at all.
  *version = ProbeVersion(launcher, logger, staged, probe_limit);
  if (*version == kUnknownVersion) {
    logger.LogError(
        "[CORE] UPDATE FAILED: New binary does not run or prints no version");
    return Error::Msg("the new build does not run or prints no version");
  }
  return {};
}

Error PromoteCoreBinary(const std::string& path, const std::string& base_dir,
                        Logger& logger) {
  const std::string current = JoinPath(base_dir, CoreBinaryName());
  const std::string old = JoinPath(base_dir, OldCoreBinaryName());
  RemoveFile(old).Ignore();
  // Where the running binary's name can be taken over while it runs, it
  // gets the fallback name as a second name, and the promotion replaces the
  // first in one step: at no moment, a power cut included, is there no Core
  // under its name for the service manager to start. Elsewhere it is moved
  // aside first.
  const bool aliased = AliasForReplacement(current, old);
  if (!aliased) {
    Error err = RenameReplace(current, old);
    if (err && !err.Is(ErrorKind::kNotDurable)) {
      logger.LogError("[CORE] UPDATE FAILED: Cannot rename current binary: ",
                      err);
      return err;
    }
  }
  // Once the rename is done the new build is in place, whether or not the
  // directory could be synced: that outcome decides, a failed sync only
  // warns.
  Error err = RenameReplace(path, current);
  if (err.Is(ErrorKind::kNotDurable)) {
    logger.LogWarning("[CORE] New binary promoted, but not made durable: ",
                      err);
    return {};
  }
  if (err) {
    logger.LogError("[CORE] UPDATE FAILED: Cannot promote new binary: ", err);
    if (aliased) {
      RemoveFile(old).Ignore();
    } else if (Error restore = RenameReplace(old, current);
               restore && !restore.Is(ErrorKind::kNotDurable)) {
      logger.LogError("[CORE] CRITICAL: Failed to restore old binary: ",
                      restore);
    }
    return err;
  }
  return {};
}

}  // namespace zorvane
