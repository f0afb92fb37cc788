#include "core/core_update.h"

#include "core/sha256_file.h"
#include "platform/file.h"
#include "platform/program_file.h"

namespace zorvane {

std::string CoreBinaryName() {
  return "zorvane-core" + std::string(kExeSuffix);
}

std::string OldCoreBinaryName() {
  return "zorvane-core.old" + std::string(kExeSuffix);
}

bool CheckCoreUpdate(const std::string& path, const std::string& expected_hash,
                     const std::string& base_dir, Logger& logger) {
  if (!FileExists(path)) {
    logger.LogError("[CORE] UPDATE FAILED: New binary not found: ", path);
    return false;
  }
  // Past this point the Command and the pipe are torn down, so whatever can
  // still be found wrong with the file is found here.
  if (Error err = CheckProgramFile(path)) {
    logger.LogError("[CORE] UPDATE FAILED: Cannot use new binary: ", err);
    return false;
  }
  Result<bool> same = OnSameVolume(path, base_dir);
  if (!same.ok()) {
    logger.LogError("[CORE] UPDATE FAILED: Cannot use new binary: ",
                    same.error());
    return false;
  }
  if (!*same) {
    logger.LogError("[CORE] UPDATE FAILED: Cannot use new binary: ", path,
                    ": not on the volume of ", base_dir);
    return false;
  }
  if (expected_hash.empty()) return true;
  auto hash = computeFileHash(path);
  if (!hash.ok()) {
    logger.LogError("[CORE] UPDATE FAILED: Cannot compute hash: ",
                    hash.error());
    return false;
  }
  if (*hash != expected_hash) {
    logger.LogError("[CORE] UPDATE FAILED: Hash mismatch");
    logger.LogError("[CORE] Expected: ", expected_hash);
    logger.LogError("[CORE] Actual:   ", *hash);
    return false;
  }
  logger.LogInfo("[CORE] Hash validated: ", *hash);
  return true;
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
