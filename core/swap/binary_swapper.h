#ifndef ZORVANE_CORE_SWAP_BINARY_SWAPPER_H_
#define ZORVANE_CORE_SWAP_BINARY_SWAPPER_H_

#include <string>
#include <string_view>

#include "core/logging/logger.h"
#include "platform/error.h"

namespace zorvane {

// Full paths of the three names the Command's executable can have.
struct BinaryPaths {
  std::string current;   // zorvane-command: the binary that is spawned
  std::string previous;  // zorvane-command.old: the fallback of the last swap
  std::string staged;    // zorvane-command.new: a new build not yet swapped in
};

// Which of the three files exist.
struct BinaryPresence {
  bool current = false;
  bool previous = false;
  bool staged = false;
};

// Moves the Command's builds between their three names in the base
// directory. Only renames that replace their destination and deletions are
// used; nothing is copied or read. A rename that could not be made durable
// counts as done. Which files exist is the whole state, and every call looks
// afresh. No lock: callers never run two operations at once.
//
// A build that becomes current is made the Core's own (RestrictToOwner): the
// Core may run it as root, so no other user may change it once it is there.
class BinarySwapper {
 public:
  // `logger` must outlive the swapper.
  BinarySwapper(Logger& logger, std::string_view base_dir);
  BinarySwapper(const BinarySwapper&) = delete;
  BinarySwapper& operator=(const BinarySwapper&) = delete;

  BinaryPaths Paths() const;
  // A file whose attributes cannot be read counts as absent.
  BinaryPresence InspectBinaries() const;

  // Moves `source`, the new build an update names, to the staged name (no
  // move when it is the staged path). Refused before anything moves: a path
  // holding a NUL byte, a symbolic link (a reparse point on Windows) and
  // anything else that is not a regular file. kNotFound when `source` does
  // not exist.
  Error StageUpdate(const std::string& source);
  // StageUpdate's checks and move, to the name `staged` in the base
  // directory.
  Error StageFile(const std::string& source, const std::string& staged);

  // Installs `new_path` as current, keeping the former current (if any) as
  // previous, and makes current the Core's own. When the install rename or
  // that fails, previous is moved back to current (best effort; without
  // previous a build that could not be made the Core's own is deleted) and
  // the error is returned wrapped as "failed to install new binary".
  Error AtomicSwap(const std::string& new_path);
  // Deletes current (a failure is only logged) and renames previous to it.
  Error Rollback();
  // Renames staged over current, the end of a swap that was interrupted, and
  // makes current the Core's own; when that fails, current is deleted.
  Error CompleteNewInstall();
  // Renames previous over current.
  Error EmergencyRestore();
  // Deletes previous if it is there; a failure is logged and retried on a
  // later call.
  void CleanupOld();

 private:
  // RenameReplace, where a rename that took effect but could not be synced
  // to the disk counts as done (with a warning): the files are where the
  // swap wants them, and nothing was lost.
  Error moveReplacing(const std::string& from, const std::string& to);
  // After a failed install: previous back to current when it is there,
  // else, when `drop_current`, the untrusted current deleted.
  void restoreAfterFailedInstall(const BinaryPaths& paths, bool drop_current);

  Logger& logger_;
  const std::string base_dir_;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_SWAP_BINARY_SWAPPER_H_
