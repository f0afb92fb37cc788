#include "core/supervision/supervision_checks.h"

#include <chrono>

#include "core/periodic_tasks.h"

namespace zorvane {
namespace {

using std::chrono::seconds;

constexpr auto kHealthPeriod = seconds(5);
constexpr auto kEnforcementPeriod = seconds(30);
constexpr auto kPostUpgradeEnforcementDelay = seconds(30);

}  // namespace

SupervisionChecks::SupervisionChecks(
    Clock& clock, Logger& logger, CommandSlot& slot, ProcessEnforcer& enforcer,
    std::function<bool()> heartbeat_fresh, ShutdownSignal& shutdown,
    std::function<std::function<void()>(std::function<void()>)> wrap_timer)
    : clock_(clock),
      logger_(logger),
      slot_(slot),
      enforcer_(enforcer),
      heartbeat_fresh_(std::move(heartbeat_fresh)),
      shutdown_(shutdown),
      wrap_timer_(std::move(wrap_timer)) {}

void SupervisionChecks::SetWatchdog(Duration period,
                                    std::function<void()> ping) {
  watchdog_period_ = period;
  watchdog_ping_ = std::move(ping);
}

void SupervisionChecks::Run() {
  // One thread keeps every schedule.
  PeriodicTasks tasks(clock_);
  tasks.Add(kHealthPeriod, [this] { CheckHealth(); });
  tasks.Add(kEnforcementPeriod, [this] { RunEnforcement(); });
  if (watchdog_period_ > Duration::zero() && watchdog_ping_) {
    // At once as well: a Core that took over from a self-update must not
    // wait a whole period for its first ping.
    pingWatchdog();
    tasks.Add(watchdog_period_, [this] { pingWatchdog(); });
  }
  tasks.Run(shutdown_);
}

void SupervisionChecks::pingWatchdog() {
  // Sent under the owner's lock, the proof that the Core is not stuck on it:
  // an update holds it for seconds at most, and a Core that waits on it for
  // longer than the watchdog allows is better restarted.
  MutexLock lock(slot_.mu());
  watchdog_ping_();
}

void SupervisionChecks::CheckHealth() {
  if (!slot_.HasSettledRun()) return;
  if (heartbeat_fresh_ && heartbeat_fresh_()) return;
  logger_.LogWarning("[CORE] Command heartbeat timeout");
}

void SupervisionChecks::RunEnforcement() {
  const OwnedRun owned = slot_.Owned();
  // The record may change while the processes are listed and killed (a
  // spawn, a watcher's clearing); a pass acts only on the run it read.
  EnforcementResult result = enforcer_.EnforceOwnership(
      owned.pid, owned.epoch, slot_.epoch(),
      [&] { return slot_.StillOwned(owned); },
      [&] { return slot_.OwnedRuns(owned); });
  if (result.respawn && !result.aborted) slot_.RespawnAfterEnforcement(owned);
  if (result.kills > 0) {
    logger_.LogInfo("[CORE] ENFORCER: Enforcement complete - ", result.kills,
                    " process(es) terminated");
  }
}

void SupervisionChecks::SchedulePostUpgradeEnforcement() {
  logger_.LogInfo(
      "[CORE] Scheduling post-upgrade enforcement in ",
      std::chrono::duration_cast<seconds>(kPostUpgradeEnforcementDelay).count(),
      "s");
  clock_.AfterFunc(kPostUpgradeEnforcementDelay, wrap_timer_([this] {
                     if (shutdown_.IsRaised()) return;
                     logger_.LogInfo("[CORE] Running post-upgrade enforcement");
                     RunEnforcement();
                   }));
}

}  // namespace zorvane
