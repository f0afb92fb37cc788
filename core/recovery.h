#ifndef ZORVANE_CORE_RECOVERY_H_
#define ZORVANE_CORE_RECOVERY_H_

#include <cstdint>

#include "core/logging/logger.h"
#include "core/swap/binary_swapper.h"

namespace zorvane {

// The start-up decision over the Command's binaries and the crash count.
struct RecoveryDecision {
  // Current is missing: finish the interrupted install from staged, failing
  // that restore previous, failing that run without a Command.
  bool repair = false;
  bool complete_install = false;
  bool restore_previous = false;
  // A build that crashed after an update: go back to previous.
  bool rollback = false;

  friend bool operator==(const RecoveryDecision&,
                         const RecoveryDecision&) = default;
};

// Pure: staged is only looked at when current is missing; the distress flag
// never decides.
RecoveryDecision DecideRecovery(const BinaryPresence& present,
                                int64_t crash_count);

// Carries out the repair of a decision: the install, then the restore, each
// with its log lines, until one puts a current binary in place. Logs the
// FATAL line when none does. Returns whether a current binary is in place.
bool RepairMissingCurrent(const RecoveryDecision& decision,
                          BinarySwapper& swapper, Logger& logger);

}  // namespace zorvane

#endif  // ZORVANE_CORE_RECOVERY_H_
