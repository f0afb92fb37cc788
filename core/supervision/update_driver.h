#ifndef ZORVANE_CORE_SUPERVISION_UPDATE_DRIVER_H_
#define ZORVANE_CORE_SUPERVISION_UPDATE_DRIVER_H_

#include <chrono>
#include <functional>
#include <string>

#include "core/logging/logger.h"
#include "core/pipe_service.h"
#include "core/process_launcher.h"
#include "core/state/state_manager.h"
#include "core/supervision/command_slot.h"
#include "core/supervision/update_ledger.h"
#include "core/swap/binary_swapper.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/process_table.h"
#include "platform/shutdown_signal.h"

namespace zorvane {

struct UpdateDriverEnvironment {
  Clock* clock = nullptr;
  Logger* logger = nullptr;
  CommandSlot* slot = nullptr;
  UpdateLedger* ledger = nullptr;
  BinarySwapper* swapper = nullptr;
  StateManager* state = nullptr;
  ProcessLauncher* launcher = nullptr;
  ProcessTable* process_table = nullptr;
  ShutdownSignal* shutdown = nullptr;
  std::string base_dir;
  std::chrono::milliseconds version_probe_limit{10000};
  // The pipe server, or none; stopped and started again by the hand-off.
  std::function<PipeService*()> pipe;
  // Arms the one-off enforcement pass after a Command update.
  std::function<void()> schedule_post_upgrade_enforcement;
  // Ends the process at the end of a self-update.
  std::function<void(int status)> exit_process;
};

// Carries updates through the Command's owner (CommandSlot): an update of
// the Command and the Core's self-update, each from its reservation to its
// verdict, and at start what a Core that ended left of one. Every update has
// a record in the ledger and ends with exactly one outcome.
//
// Threads: Prepare runs on the pipe handler's thread that took the
// reservation, before the reply; ApplyUpdate and PerformCoreUpdate on an
// update thread of their own after it; ResumePendingAtStart on the Core's
// start, before the first spawn.
class UpdateDriver {
 public:
  explicit UpdateDriver(UpdateDriverEnvironment env);
  UpdateDriver(const UpdateDriver&) = delete;
  UpdateDriver& operator=(const UpdateDriver&) = delete;

  // Everything of a reserved update that must hold before its "OK": the
  // record is on the disk and the new build lies under its staged name in
  // the base directory (renamed, never copied, so a build on another volume
  // or behind another mount is refused here, with the system's reason); a
  // Core build has the expected hash and runs. A refusal is logged, recorded
  // as refused, the build put back where it was and the reservation given
  // back; its error is the reply's reason.
  //
  // With update keys in the base directory, the staged build must also be
  // signed by one of them (its PATH.sig moves with it, and is removed once
  // checked) and, unless `allow_downgrade`, be no older than the running
  // build.
  Error Prepare(UpdateKind kind, const std::string& path,
                const std::string& expected_hash, bool allow_downgrade);

  // The Command's update, after Prepare: kill, swap, spawn. Holds the
  // slot's lock throughout, so no restart, verdict or enforcement acts
  // between its steps.
  void ApplyUpdate(const std::string& path);
  // The Core's self-update, after Prepare; success ends the process with
  // status 1.
  void PerformCoreUpdate(const std::string& path);

  // At start, once the binaries are repaired: carries on or closes what a
  // Core that ended left pending. A Command build that was staged is
  // installed and judged by the first grace window (its update was
  // acknowledged); one already installed is judged by that window too; a
  // new Core that runs marks its update kept. What cannot be carried on is
  // recorded as interrupted, with a warning. `rolled_back` says that the
  // start-up recovery rolled a crashed build back.
  void ResumePendingAtStart(bool rolled_back);

 private:
  Error prepareCommand(const UpdateRecord& record, bool allow_downgrade);
  Error prepareCore(const UpdateRecord& record,
                    const std::string& expected_hash, bool allow_downgrade);
  // With update keys in force: moves the signature beside `record`'s source
  // to the staged build's and checks the staged build against it. On a
  // refusal the signature is back beside the source; the caller puts the
  // build back. Sets `*moved` when it moved the signature.
  Error checkSignature(const UpdateRecord& record, const std::string& staged,
                       bool* moved);
  // With update keys in force: refuses a build older than the running one,
  // unless allowed. Logs either way.
  Error checkDowngrade(const std::string& running, const std::string& version,
                       bool allow_downgrade);
  // Puts the staged signature back beside the source, or removes it once the
  // staged build is accepted.
  void settleSignature(const UpdateRecord& record, const std::string& staged,
                       bool moved, bool accepted);
  // Ends a prepared update that was refused: its build back where the
  // request found it, the record, the reservation.
  Error refuse(int64_t id, const std::string& staged, const std::string& source,
               Error why);
  // Brings the pipe and the Command back after a self-update that failed
  // once they were torn down.
  void resumeAfterFailedHandoff(int64_t id, const Error& why);

  UpdateDriverEnvironment env_;
  Clock& clock_;
  Logger& logger_;
  CommandSlot& slot_;
  UpdateLedger& ledger_;
  BinarySwapper& swapper_;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_SUPERVISION_UPDATE_DRIVER_H_
