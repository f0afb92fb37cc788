#ifndef ZORVANE_PLATFORM_SERVICE_HOST_H_
#define ZORVANE_PLATFORM_SERVICE_HOST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"

namespace zorvane {

// What the program does when the service manager (or the console fallback)
// starts and stops it. Both are called on the host's thread, one after the
// other; Stop only after Start returned no error.
class ServiceDelegate {
 public:
  virtual ~ServiceDelegate() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// The service's registration record.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> arguments;
  std::map<std::string, std::variant<std::string, int64_t>> options;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // Runs the delegate. Under the service manager: registers under the
  // config's name, reports start-pending, calls Start (a failure reports the
  // service stopped with a service-specific exit code 1 and is returned),
  // reports running, waits for stop or shutdown, reports stop-pending, calls
  // Stop and reports stopped. In a console: Start, wait for an interrupt
  // (Ctrl+C; SIGINT or SIGTERM on POSIX), then Stop.
  virtual Error Run() = 0;
};

// Makes the platform's host for `delegate`, which must outlive it.
Result<std::unique_ptr<ServiceHost>> NewServiceHost(ServiceDelegate* delegate,
                                                    ServiceConfig config);

// True when the service manager started this process: on Windows the parent
// is services.exe, in any session (a Windows container runs its services
// outside session 0), and a host whose dispatcher then finds no service
// controller runs in the console after all; on Linux the parent is PID 1
// and INVOCATION_ID is set (systemd).
bool StartedByServiceManager();

// What systemd shows of the service it started, besides its state: each log
// line in the journal and a one-line status text. On Linux, and only when
// StartedByServiceManager(): the line goes to standard error (the journal)
// with its syslog priority (0 emergency to 7 debug) as the "<N>" prefix that
// journald reads; the status is sent as STATUS= to $NOTIFY_SOCKET. Nothing on
// Windows, whose service manager has neither (the service's events go to the
// event log instead).
void WriteServiceManagerLog(int syslog_priority, std::string_view message);
void SetServiceManagerStatus(std::string_view text);
// On Windows, while the host runs under the service manager, each status
// text is the service's progress instead: while a start or a stop is
// pending, a new text raises the check-point the service manager watches.

// The start of a status text that says a pending start waits on another
// program (one that holds the pipe), not on work of its own: the Windows
// host takes a stop meanwhile.
inline constexpr std::string_view kServiceWaitingPrefix = "starting: waiting";

// Keeps the stop signals for the service host. POSIX: blocks SIGINT and
// SIGTERM in the calling thread, so that every thread started from now on
// inherits the block; the signals then wait, pending, until the host takes
// one from its signalfd, and no thread ends the process by their default
// action meanwhile. Call first thing, on the thread that runs the host,
// before any other thread starts. Windows: nothing to do; the service
// manager's stop comes to the control handler.
void ReserveStopSignalsForHost();

// The service manager's watchdog. On Linux, when systemd set WATCHDOG_USEC
// for this process (and WATCHDOG_PID, if set, names it): half of that period,
// the interval at which the service pings; zero otherwise, and always on
// Windows, whose service manager has no watchdog.
Duration ServiceWatchdogPingPeriod();
// The period to ping at for the values of WATCHDOG_USEC and WATCHDOG_PID (an
// empty text: not set) in process `self_pid`: half the microseconds, or zero
// when they are not a positive number or name another process.
Duration WatchdogPingPeriodFrom(std::string_view usec, std::string_view pid,
                                int64_t self_pid);
// Tells the watchdog the service is alive (WATCHDOG=1 to $NOTIFY_SOCKET).
// Nothing where there is no watchdog. Thread-safe; takes no lock.
void PingServiceWatchdog();

// The end of a self-update, once `executable` holds the new build. Linux
// under systemd: runs `executable` in place of this process, with this
// process's arguments and environment, so the pid, the unit's state and its
// restart count stay as they are; returns only if that failed, with the
// reason. Elsewhere (Windows, a console): returns no error at once, and the
// process must end for the new build to start. Call with no lock held; the
// other threads end with the process.
Error ReplaceProcessForSelfUpdate(const std::string& executable);
// The status a self-update ends the process with when the new build did not
// take its place: `status` on Windows (the service manager's failure actions
// start the new build) and in a console; under systemd
// kSelfUpdateExitStatus.
int SelfUpdateExitStatus(int status);

// A Linux self-update whose in-place start failed ends with it. Both units
// (the installer's and the Debian package's) list it in SuccessExitStatus=
// and RestartForceExitStatus=: systemd then starts the new build without
// calling the exit a failure, though it counts that restart. EX_TEMPFAIL:
// try again.
inline constexpr int kSelfUpdateExitStatus = 75;

// The log lines that name the service manager, in its own words: on Windows
// the service control manager's, on Linux systemd's.
struct ServiceManagerLines {
  std::string_view starting_as_service;   // RunService's first line
  std::string_view restart_architecture;  // how a self-update is finished
  std::string_view restart_trigger;       // a self-update's last line
};
const ServiceManagerLines& ServiceManagerWords();

// True when the lines WriteServiceManagerLog writes reach the same log as
// the system event reporter, so an event reported there too would be shown
// twice: on Linux when standard error is the journal's stream (syslog ends
// there too); never on Windows.
bool ServiceManagerLogHoldsEvents();

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_SERVICE_HOST_H_
