/*
 * Provides the ProcessLauncher that forwards to StartProcess.
 */
#include "core/process_launcher.h"

namespace zorvane {
namespace {

class SystemLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec) override {
    return StartProcess(spec);
  }
};

}  // namespace

ProcessLauncher& SystemProcessLauncher() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static ProcessLauncher* launcher = new SystemLauncher();
  return *launcher;
}

}  // namespace zorvane
