#ifndef ZORVANE_PLATFORM_WIN_SERVICE_STATUS_MACHINE_H_
#define ZORVANE_PLATFORM_WIN_SERVICE_STATUS_MACHINE_H_

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/service_host.h"

namespace zorvane {

// Service-specific exit codes reported with ERROR_SERVICE_SPECIFIC_ERROR.
inline constexpr DWORD kStartFailedExitCode = 1;
inline constexpr DWORD kStopFailedExitCode = 2;
// The stop begun at the system's shutdown did not end within its budget.
inline constexpr DWORD kStopOverranExitCode = 3;

// The wait hints the service manager is given, and the budget of a stop at
// the system's shutdown.
struct ServiceStatusTimes {
  // Between two steps of a start or a stop: the longest a step takes (the
  // clean slate kills every Command and waits for them; a stop gives the
  // Command 5 s to end and then waits for its tree).
  std::chrono::milliseconds step_hint{30000};
  // While a start waits for another program to let go of the pipe: the two
  // minutes it waits at most, and a step.
  std::chrono::milliseconds outside_wait_hint{150000};
  // What a stop at shutdown may take before the service reports itself
  // stopped anyway and lets the system go on. Within the pre-shutdown
  // timeout the install sets (kPreshutdownTimeout).
  std::chrono::milliseconds shutdown_budget{20000};
};

// How long the system waits for the service at shutdown (its pre-shutdown
// timeout): the stop's budget with room to report.
inline constexpr std::chrono::milliseconds kPreshutdownTimeout{30000};

// What the service reports to the service manager (SetServiceStatus, passed
// in so that tests can record it) and which controls it takes, kept true to
// what the service does:
// - the check-point of a pending start or stop rises only when the service
//   reports progress (Progress), never with the mere passing of time;
// - a start that waits on another program (a status text beginning with
//   `kServiceWaitingPrefix`) accepts the stop meanwhile, with a wait hint
//   that covers that wait;
// - a running service accepts stop and pre-shutdown; a stop at the system's
//   shutdown (pre-shutdown, or shutdown where the system sends that) gets
//   `shutdown_budget` on `clock`, after which the service is reported
//   stopped whatever its stop still does.
// Thread-safe: the service thread, the control handler (the dispatcher
// thread), the log writers and the clock's timer call in.
class ServiceStatusMachine {
 public:
  using SetStatus = std::function<bool(const SERVICE_STATUS& status)>;

  ServiceStatusMachine(SetStatus set_status, Clock& clock,
                       ServiceStatusTimes times = {});
  ~ServiceStatusMachine();
  ServiceStatusMachine(const ServiceStatusMachine&) = delete;
  ServiceStatusMachine& operator=(const ServiceStatusMachine&) = delete;

  // Service thread: start-pending, check-point 1, before the delegate's
  // Start.
  void BeginStart() EXCLUDES(mu_);
  // Any thread: the service says what it does now (its status text). While
  // a start or stop is pending the check-point rises; a start that waits on
  // another program accepts the stop.
  void Progress(std::string_view status_text) EXCLUDES(mu_);
  // Service thread, Start done: running, unless a stop came meanwhile.
  // Returns false in that case, and the service goes on to stop.
  bool EnterRunning() EXCLUDES(mu_);
  // Service thread: blocks until a stop, pre-shutdown or shutdown came.
  void WaitForStopRequest() EXCLUDES(mu_);
  // Service thread: stop-pending, before the delegate's Stop (the handler
  // may have reported it already).
  void BeginStop() EXCLUDES(mu_);
  // Service thread: stopped, with the exit code of Start or Stop
  // (`specific`, 0 for success). After this the host may go. Does nothing
  // once the shutdown budget has reported the service stopped.
  void Finish(DWORD specific) EXCLUDES(mu_);
  // Dispatcher thread: a control from the service manager. NO_ERROR, or
  // ERROR_CALL_NOT_IMPLEMENTED for one it does not take.
  DWORD HandleControl(DWORD control) EXCLUDES(mu_);

  // The first failure of SetServiceStatus, if any.
  Error error() EXCLUDES(mu_);
  // The service was reported stopped because its stop overran the
  // shutdown budget.
  bool overran() EXCLUDES(mu_);

 private:
  void setState(DWORD state) REQUIRES(mu_);
  void report() REQUIRES(mu_);
  DWORD acceptedControls() const REQUIRES(mu_);
  void requestStop(bool at_shutdown) REQUIRES(mu_);
  void onShutdownBudgetSpent() EXCLUDES(mu_);

  const SetStatus set_status_;
  Clock& clock_;
  const ServiceStatusTimes times_;

  Mutex mu_;
  CondVar cv_;
  SERVICE_STATUS status_ GUARDED_BY(mu_) = {};
  // The start waits on another program: it takes a stop meanwhile.
  bool waiting_outside_ GUARDED_BY(mu_) = false;
  bool stop_requested_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  bool overran_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Timer> shutdown_timer_ GUARDED_BY(mu_);
  Error error_ GUARDED_BY(mu_);
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_SERVICE_STATUS_MACHINE_H_
