/*
 * Installs, rolls back and restores the Command's executable by renaming files within one
 * directory. An update is staged first and then swapped in, which turns the running build into the
 * fallback that Rollback and EmergencyRestore bring back. Each operation works out the paths and
 * looks at the disk again, so nothing is remembered between calls.
 */
#include "core/swap/binary_swapper.h"

#include "platform/file.h"

namespace zorvane {
namespace {

constexpr std::string_view kArrow = " \u2192 ";

// The suffix goes last, after .old or .new: where it is ".exe", the fallback is
// "zorvane-command.old.exe" and can still be run.
std::string ExeName(std::string_view stem) {
  return std::string(stem) + std::string(kExeSuffix);
}

}  // namespace

BinarySwapper::BinarySwapper(Logger& logger, std::string_view base_dir)
    : logger_(logger), base_dir_(base_dir) {}

BinaryPaths BinarySwapper::Paths() const {
  return BinaryPaths{
      JoinPath(base_dir_, ExeName("zorvane-command")),
      JoinPath(base_dir_, ExeName("zorvane-command.old")),
      JoinPath(base_dir_, ExeName("zorvane-command.new")),
  };
}

BinaryPresence BinarySwapper::InspectBinaries() const {
  const BinaryPaths paths = Paths();
  return BinaryPresence{FileExists(paths.current), FileExists(paths.previous),
                        FileExists(paths.staged)};
}

Error BinarySwapper::StageUpdate(const std::string& source) {
  return StageFile(source, Paths().staged);
}

Error BinarySwapper::StageFile(const std::string& source,
                               const std::string& staged) {
  // Comes before the path is used, since a system call taking a C string would stop at the NUL and
  // act on a different file.
  if (Error err = CheckPathHasNoNul("stage", source)) return err;
  Result<FileInfo> info = StatLink(source);
  if (!info.ok()) return info.error();
  // A link would be moved as it is and run whatever it points to.
  if (info->is_link) {
    return Error::Msg("update binary " + source + " is a symbolic link");
  }
  if (!info->is_regular) {
    return Error::Msg("update binary " + source + " is not a regular file");
  }
  // Tested after the checks, so a build already lying under the staged name has to pass them too.
  if (source == staged) return {};
  return moveReplacing(source, staged);
}

Error BinarySwapper::AtomicSwap(const std::string& new_path) {
  const BinaryPaths paths = Paths();
  // Without a current build there is nothing to back up, and an existing previous stays as it is.
  // Otherwise it is replaced: only one older build is kept.
  if (FileExists(paths.current)) {
    logger_.LogDebug("[CORE] Moving ", paths.current, kArrow, paths.previous);
    if (Error err = moveReplacing(paths.current, paths.previous)) {
      return err.Wrap("failed to backup current binary");
    }
  }
  logger_.LogDebug("[CORE] Moving ", new_path, kArrow, paths.current);
  if (Error err = moveReplacing(new_path, paths.current)) {
    // False because the new build never reached the current name, so there is nothing of it to
    // delete there.
    restoreAfterFailedInstall(paths, false);
    return err.Wrap("failed to install new binary");
  }
  // Only now, in the base directory, can no one else swap the file under
  // us; until it is the Core's own, its former owner could still change it.
  if (Error err = RestrictToOwner(paths.current)) {
    // True because the new build now sits under the current name and must not stay there while
    // others may still own it.
    restoreAfterFailedInstall(paths, true);
    return err.Wrap("failed to install new binary");
  }
  logger_.LogInfo("[CORE] Binary swap complete");
  return {};
}

void BinarySwapper::restoreAfterFailedInstall(const BinaryPaths& paths,
                                              bool drop_current) {
  if (FileExists(paths.previous)) {
    logger_.LogWarning("[CORE] Swap failed, attempting restore from .old");
    // The install error is what the caller needs; a failed restore leaves
    // current missing, which the start-up recovery repairs.
    RenameReplace(paths.previous, paths.current).Ignore();
  } else if (drop_current) {
    RemoveFile(paths.current).Ignore();
  }
}

Error BinarySwapper::Rollback() {
  const BinaryPaths paths = Paths();
  // Checked before current is removed, so that a call with no fallback leaves the failing build in
  // place. A successful rollback uses previous up, and a second one in a row ends here.
  if (!FileExists(paths.previous)) {
    return Error::Msg("cannot rollback: " + paths.previous + " does not exist");
  }
  if (FileExists(paths.current)) {
    logger_.LogDebug("[CORE] Removing failed binary: ", paths.current);
    // A running image cannot be deleted; the rename below then reports it.
    if (Error err = RemoveFile(paths.current)) {
      logger_.LogWarning("[CORE] Failed to remove binary: ", err);
    }
  }
  logger_.LogInfo("[CORE] Rolling back: ", paths.previous, kArrow,
                  paths.current);
  return moveReplacing(paths.previous, paths.current);
}

// Makes no backup of current, unlike AtomicSwap, and leaves previous alone, so a fallback that
// exists is still there when the new build has to be deleted.
Error BinarySwapper::CompleteNewInstall() {
  const BinaryPaths paths = Paths();
  if (!FileExists(paths.staged)) {
    return Error::Msg("cannot complete install: " + paths.staged +
                      " does not exist");
  }
  logger_.LogInfo("[CORE] Completing interrupted upgrade: ", paths.staged,
                  kArrow, paths.current);
  if (Error err = moveReplacing(paths.staged, paths.current)) return err;
  if (Error err = RestrictToOwner(paths.current)) {
    RemoveFile(paths.current).Ignore();
    return err;
  }
  return {};
}

Error BinarySwapper::EmergencyRestore() {
  const BinaryPaths paths = Paths();
  if (!FileExists(paths.previous)) {
    return Error::Msg("cannot emergency restore: " + paths.previous +
                      " does not exist");
  }
  logger_.LogWarning("[CORE] Emergency restore: ", paths.previous, kArrow,
                     paths.current);
  return moveReplacing(paths.previous, paths.current);
}

Error BinarySwapper::moveReplacing(const std::string& from,
                                   const std::string& to) {
  Error err = RenameReplace(from, to);
  // Passed on as an error, this would make AtomicSwap undo an install that did take place. Other
  // errors go to the caller unchanged.
  if (err.Is(ErrorKind::kNotDurable)) {
    logger_.LogWarning("[CORE] Moved ", from, kArrow, to,
                       " but could not make it durable: ", err);
    return {};
  }
  return err;
}

void BinarySwapper::CleanupOld() {
  const std::string previous = Paths().previous;
  if (!FileExists(previous)) return;
  logger_.LogDebug("[CORE] Cleaning up old binary: ", previous);
  if (Error err = RemoveFile(previous)) {
    logger_.LogDebug(
        "[CORE] Could not delete .old.exe (will retry on next restart): ", err);
  }
}

}  // namespace zorvane
