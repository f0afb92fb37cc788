#ifndef ZORVANE_CORE_IPC_IPC_SUPERVISOR_H_
#define ZORVANE_CORE_IPC_IPC_SUPERVISOR_H_

#include <cstdint>
#include <string>

#include "core/core_state.h"
#include "core/ipc/ipc_message.h"
#include "core/update_source.h"
#include "platform/error.h"

namespace zorvane {

// What the pipe's request handlers need of the supervisor.
class IpcSupervisor {
 public:
  virtual ~IpcSupervisor() = default;
  // Whether the process `pid` is the held Command or one of its
  // descendants: only their PINGs are the Command's heartbeats.
  virtual bool IsCommandProcess(int64_t pid) = 0;
  virtual void SetCommandVersion(const std::string& version) = 0;
  // The version in the owned-Command record ("" when none).
  virtual std::string RecordedVersion() = 0;
  // What the Core and its Command are doing now, for CORE_STATUS.
  virtual CoreStatusDetails StatusDetails() = 0;
  // The supervisor's state as it is now; IDLE when no update runs.
  virtual CoreState GetState() const = 0;
  // Moves the supervisor out of IDLE into `next` in one step; false, with
  // the state it found, when it is busy. An operator (a client that is not
  // the Command) may also begin one while the Command's build failed its
  // grace window with nothing to roll back to.
  virtual bool TryBeginUpdate(CoreState next, CoreState* busy_state,
                              bool by_operator) = 0;
  // Why `path` cannot be the new binary of an update of `target`; success
  // when it can. Asked before the update is begun, so that a request that
  // cannot succeed is answered with its reason.
  virtual Error ValidateUpdateSource(const std::string& path,
                                     UpdateTarget target) = 0;
  // What must hold of the update begun above before it is acknowledged:
  // its record is kept and its build staged (and, for the Core, checked).
  // On an error the update is over (refused) and the error is the reason.
  // `allow_downgrade`: an operator lets an older build in.
  virtual Error PrepareUpdate(UpdateTarget target, const std::string& path,
                              const std::string& expected_hash,
                              bool allow_downgrade) = 0;
  // Run the update prepared above on a thread of its own.
  virtual void LaunchApplyUpdate(const std::string& path) = 0;
  virtual void LaunchCoreUpdate(const std::string& path,
                                const std::string& expected_hash) = 0;
  // Starts the Command once more after the Core gave up restarting it, with
  // its crash count reset (distress stays raised until it is cleared). The
  // reason when the Core has not given up or a Command runs.
  virtual Error RestartGivenUp() = 0;
  virtual bool CanClearDistress() = 0;
  virtual void ClearDistress() = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_IPC_IPC_SUPERVISOR_H_
