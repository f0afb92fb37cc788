#ifndef ZORVANE_CORE_SERVICE_CORE_SERVICE_H_
#define ZORVANE_CORE_SERVICE_CORE_SERVICE_H_

#include <functional>
#include <memory>
#include <string>

#include "core/logging/logger.h"
#include "core/supervisor.h"
#include "platform/error.h"
#include "platform/service_host.h"

namespace zorvane {

// Makes a supervisor for a start of the service; tests pass their own.
using SupervisorFactory = std::function<std::unique_ptr<SupervisorControl>(
    Logger&, const std::string&)>;

// Turns the service host's start and stop into calls on a Supervisor. When
// the supervisor cannot start because another Core holds the pipe, the
// service reports itself running and stays idle until it is stopped
// (conflict-avoidance mode).
class CoreService final : public ServiceDelegate {
 public:
  CoreService(Logger& logger, std::string base_dir,
              SupervisorFactory factory = DefaultSupervisorFactory());

  // Both run on the host's thread, Stop only after Start returned no error,
  // so the fields below need no lock.
  Error Start() override;
  Error Stop() override;

  bool pipe_conflict() const { return pipe_conflict_; }
  static SupervisorFactory DefaultSupervisorFactory();

 private:
  Logger& logger_;
  std::unique_ptr<SupervisorControl> supervisor_;
  const std::string base_dir_;
  bool pipe_conflict_ = false;
  SupervisorFactory factory_;
};

// True when the error says another Core holds the pipe: its kind is
// kPipeInUse, which only the pipe listener's claim of the name gives (also
// when wrapped). The message is not looked at: an "Access is denied." from
// a file or a spawn is no conflict.
bool isPipeConflictError(const Error& err);

// The service's registration record.
ServiceConfig GetServiceConfig();

// Service mode: logs to core.log at info level and runs under the service
// manager, or in the console when started by hand.
Error RunService(const std::string& base_dir);

// Debug mode: logs to standard output at `level_word` and supervises until
// the process is ended. Returns only when the start fails.
Error RunInteractive(const std::string& base_dir,
                     const std::string& level_word);

}  // namespace zorvane

#endif  // ZORVANE_CORE_SERVICE_CORE_SERVICE_H_
