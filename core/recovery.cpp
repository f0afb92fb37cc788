/*
 * Splits start-up recovery in two: DecideRecovery only picks the steps from which binaries exist
 * and the crash count, and RepairMissingCurrent carries out the repair. It does not act on
 * `rollback`, which is left to the caller.
 */
#include "core/recovery.h"

namespace zorvane {

RecoveryDecision DecideRecovery(const BinaryPresence& present,
                                int64_t crash_count) {
  RecoveryDecision decision;
  if (!present.current) {
    decision.repair = true;
    decision.complete_install = present.staged;
    decision.restore_previous = present.previous;
    return decision;
  }
  // With current and previous both present, a crash count of 1 already asks for a rollback; 0 does
  // not.
  decision.rollback = present.previous && crash_count > 0;
  return decision;
}

bool RepairMissingCurrent(const RecoveryDecision& decision,
                          BinarySwapper& swapper, Logger& logger) {
  if (!decision.repair) return true;
  if (decision.complete_install) {
    logger.LogWarning("[CORE] Completing interrupted upgrade");
    Error err = swapper.CompleteNewInstall();
    if (!err) return true;
    // A failed install is not final: control falls through to the restore, if previous was
    // present.
    logger.LogError("[CORE] Failed to complete interrupted upgrade: ", err);
  }
  if (decision.restore_previous) {
    logger.LogWarning("[CORE] Emergency restore from old binary");
    Error err = swapper.EmergencyRestore();
    if (!err) return true;
    logger.LogError("[CORE] Emergency restore failed: ", err);
  }
  logger.LogError(
      "[CORE] FATAL: No command binary available. Awaiting reinstall.");
  return false;
}

}  // namespace zorvane
