#ifndef ZORVANE_PLATFORM_SERVICE_HOST_H_
#define ZORVANE_PLATFORM_SERVICE_HOST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_SERVICE_HOST_H_
