#ifndef ZORVANE_CORE_PROCESS_LAUNCHER_H_
#define ZORVANE_CORE_PROCESS_LAUNCHER_H_

#include <memory>

#include "platform/process.h"

namespace zorvane {

// Starts processes for the supervisor; tests hand it fakes.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec) = 0;
};

// The launcher on StartProcess.
ProcessLauncher& SystemProcessLauncher();

}  // namespace zorvane

#endif  // ZORVANE_CORE_PROCESS_LAUNCHER_H_
