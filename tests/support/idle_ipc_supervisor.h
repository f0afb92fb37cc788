#ifndef ZORVANE_TESTS_SUPPORT_IDLE_IPC_SUPERVISOR_H_
#define ZORVANE_TESTS_SUPPORT_IDLE_IPC_SUPERVISOR_H_

#include <cstdint>
#include <string>
#include <utility>

#include "core/ipc/ipc_supervisor.h"

namespace zorvane {

// A supervisor behind the pipe that does nothing: it reports a fixed
// version, is always busy in a grace window, and has no distress to clear.
// For tests and benchmarks of the pipe itself.
class IdleIpcSupervisor final : public IpcSupervisor {
 public:
  explicit IdleIpcSupervisor(std::string version = "")
      : version_(std::move(version)) {}
  // Every peer counts as the Command, so its PINGs are heartbeats.
  bool IsCommandProcess(int64_t) override { return true; }
  void SetCommandVersion(const std::string&) override {}
  std::string RecordedVersion() override { return version_; }
  CoreStatusDetails StatusDetails() override { return {}; }
  CoreState GetState() const override { return CoreState::kGraceWindow; }
  bool TryBeginUpdate(CoreState, CoreState* busy, bool) override {
    *busy = CoreState::kGraceWindow;
    return false;
  }
  Error ValidateUpdateSource(const std::string&, UpdateTarget) override {
    return {};
  }
  Error PrepareUpdate(UpdateTarget, const std::string&, const std::string&,
                      bool) override {
    return Error::Msg("never begun");
  }
  void LaunchApplyUpdate(const std::string&) override {}
  void LaunchCoreUpdate(const std::string&, const std::string&) override {}
  Error RestartGivenUp() override { return Error::Msg("not given up"); }
  bool CanClearDistress() override { return false; }
  void ClearDistress() override {}

 private:
  const std::string version_;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_IDLE_IPC_SUPERVISOR_H_
