#include "core/service/core_service.h"

#include <atomic>
#include <string>

#include "core/logging/setup_logging.h"
#include "core/system_supervisor.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/service_host.h"

namespace zorvane {

CoreService::CoreService(Logger& logger, std::string base_dir,
                         SupervisorFactory factory)
    : logger_(logger),
      base_dir_(std::move(base_dir)),
      factory_(std::move(factory)) {}

SupervisorFactory CoreService::DefaultSupervisorFactory() {
  return [](Logger& logger, const std::string& base_dir) {
    return std::unique_ptr<SupervisorControl>(NewSupervisor(logger, base_dir));
  };
}

Error CoreService::Start() {
  logger_.LogInfo("[CORE] Service starting");
  supervisor_ = factory_(logger_, base_dir_);
  Error err = supervisor_->Start();
  if (!err) {
    logger_.LogInfo("[CORE] Service started successfully");
    return {};
  }
  if (isPipeConflictError(err)) {
    logger_.LogWarning(
        "[CORE] Another Core instance is already running (likely successor "
        "from handoff)");
    logger_.LogInfo("[CORE] Exiting gracefully to avoid conflict");
    pipe_conflict_ = true;
    return {};
  }
  logger_.LogError("[CORE] Failed to start supervisor: ", err);
  return err;
}

Error CoreService::Stop() {
  logger_.LogInfo("[CORE] Service stopping");
  if (pipe_conflict_) {
    logger_.LogInfo("[CORE] Service stopped (was in conflict-avoidance mode)");
    return {};
  }
  if (supervisor_) supervisor_->Stop();
  logger_.LogInfo("[CORE] Service stopped");
  return {};
}

bool isPipeConflictError(const Error& err) {
  return err.Is(ErrorKind::kPipeInUse);
}

ServiceConfig GetServiceConfig() {
  ServiceConfig config;
  config.name = "ZorvaneCore";
  config.display_name = "Zorvane Command Core";
  config.description =
      "Zorvane Command Supervisor Service - Process management and "
      "zero-downtime updates";
  config.arguments = {"-m", "svc"};
  config.options["StartType"] = std::string("automatic");
  config.options["OnFailure"] = std::string("restart");
  config.options["OnFailureDelayDuration"] = std::string("1s");
  config.options["OnFailureResetPeriod"] = int64_t{86400};
  return config;
}

namespace {

// The logger and the supervision of a run live as long as the process:
// threads of the supervisor may still log while the process ends, so they
// are never destroyed. Held here, they stay reachable to leak checkers.
struct ProcessLifetime {
  std::unique_ptr<Logger> logger;
  std::unique_ptr<CoreService> service;
  std::unique_ptr<Supervisor> supervisor;
};
ProcessLifetime& Lifetime() {
  static ProcessLifetime* lifetime = new ProcessLifetime();
  return *lifetime;
}

// The logger of this process's run, for the wait reports of the file layer.
std::atomic<Logger*> g_held_file_logger{nullptr};

// Logs a wait for a file another program held (an antivirus scanner or a
// backup agent holding a new build). The reporter may be called under any
// lock, the logger's included (its rotation removes files): the line is
// written from a thread of its own.
void LogHeldFileWait(const HeldFileWait& wait) {
  Logger* logger = g_held_file_logger.load();
  if (logger == nullptr) return;
  std::string line = "[CORE] Waited " + std::to_string(wait.waited_ms) +
                     " ms for another program to let go of a file (error " +
                     std::to_string(wait.code) + "): " + wait.operation +
                     (wait.succeeded ? " done" : " given up");
  RealClock().AfterFunc(Duration::zero(),
                        [logger, line] { logger->LogWarning(line); });
}

void ReportHeldFileWaitsTo(Logger* logger) {
  g_held_file_logger.store(logger);
  SetHeldFileReporter(LogHeldFileWait);
}

}  // namespace

Error RunService(const std::string& base_dir) {
  // Before the logger's threads start, so that none of them takes a stop
  // request meant for the host.
  ReserveStopSignalsForHost();
  ProcessLifetime& lifetime = Lifetime();
  lifetime.logger = SetupLogging(base_dir, "INFO", /*console=*/false);
  Logger* logger = lifetime.logger.get();
  // The administrator's log hears of the service's events; a Core run by
  // hand (or by a test) keeps them to core.log.
  if (StartedByServiceManager()) {
    // Under systemd every line already reaches the journal, the events'
    // among them: reported to syslog as well, each would be there twice.
    if (!ServiceManagerLogHoldsEvents()) {
      logger->SetEventReporter(NewSystemEventReporter(GetServiceConfig().name));
    }
    logger->ReportToServiceManager();
  }
  ReportHeldFileWaitsTo(logger);
  logger->LogInfo(ServiceManagerWords().starting_as_service);
  lifetime.service = std::make_unique<CoreService>(*logger, base_dir);
  CoreService* service = lifetime.service.get();
  auto host = NewServiceHost(service, GetServiceConfig());
  if (!host.ok()) return host.error().Wrap("failed to create service");
  return (*host)->Run();
}

Error RunInteractive(const std::string& base_dir,
                     const std::string& level_word) {
  ProcessLifetime& lifetime = Lifetime();
  lifetime.logger = SetupLogging(base_dir, level_word, /*console=*/true);
  Logger* logger = lifetime.logger.get();
  ReportHeldFileWaitsTo(logger);
  logger->LogInfo("[CORE] Starting in interactive mode");
  lifetime.supervisor = NewSupervisor(*logger, base_dir);
  Supervisor* supervisor = lifetime.supervisor.get();
  if (Error err = supervisor->Start()) return err;
  // Ctrl+C ends the process by the system's default handling; the stop
  // sequence does not run, and the next start cleans up after this one.
  Mutex mu;
  CondVar never;
  MutexLock lock(mu);
  never.Wait(mu, [] { return false; });
  return {};
}

}  // namespace zorvane
