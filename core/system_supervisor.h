#ifndef ZORVANE_CORE_SYSTEM_SUPERVISOR_H_
#define ZORVANE_CORE_SYSTEM_SUPERVISOR_H_

#include <memory>
#include <string>

#include "core/logging/logger.h"
#include "core/supervisor.h"

namespace zorvane {

// Makes the supervisor of a Core run with the system's clock, processes and
// pipe.
std::unique_ptr<Supervisor> NewSupervisor(Logger& logger, std::string base_dir);

}  // namespace zorvane

#endif  // ZORVANE_CORE_SYSTEM_SUPERVISOR_H_
