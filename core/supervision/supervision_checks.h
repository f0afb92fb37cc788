#ifndef ZORVANE_CORE_SUPERVISION_SUPERVISION_CHECKS_H_
#define ZORVANE_CORE_SUPERVISION_SUPERVISION_CHECKS_H_

#include <functional>

#include "core/enforcer/process_enforcer.h"
#include "core/logging/logger.h"
#include "core/supervision/command_slot.h"
#include "platform/clock.h"
#include "platform/shutdown_signal.h"

namespace zorvane {

// The health check every 5 s and the ownership enforcement every 30 s, on
// one supervision thread, and the one-off enforcement after an update. They
// act on the Command only through its owner.
class SupervisionChecks {
 public:
  // All must outlive the checks. `heartbeat_fresh` may be empty (no pipe).
  SupervisionChecks(
      Clock& clock, Logger& logger, CommandSlot& slot,
      ProcessEnforcer& enforcer, std::function<bool()> heartbeat_fresh,
      ShutdownSignal& shutdown,
      std::function<std::function<void()>(std::function<void()>)> wrap_timer);

  // Pings the service manager's watchdog from the supervision thread: once
  // as Run begins, then every `period`, each time under the owner's lock,
  // so that a Core stuck on it, or whose supervision thread is stuck, stops
  // pinging. A zero period: no watchdog. Before Run only.
  void SetWatchdog(Duration period, std::function<void()> ping);

  // Runs both schedules, and the watchdog's, on the caller's thread until
  // the shutdown.
  void Run();
  void CheckHealth();
  void RunEnforcement();
  // Arms one enforcement pass 30 s from now.
  void SchedulePostUpgradeEnforcement();

 private:
  void pingWatchdog();

  Clock& clock_;
  Logger& logger_;
  CommandSlot& slot_;
  ProcessEnforcer& enforcer_;
  std::function<bool()> heartbeat_fresh_;
  ShutdownSignal& shutdown_;
  std::function<std::function<void()>(std::function<void()>)> wrap_timer_;
  Duration watchdog_period_ = Duration::zero();
  std::function<void()> watchdog_ping_;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_SUPERVISION_SUPERVISION_CHECKS_H_
