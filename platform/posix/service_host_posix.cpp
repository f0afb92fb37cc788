// The service host on Linux: systemd is the service manager. A unit of
// Type=notify hears READY=1 once the service has started and STOPPING=1 when
// it begins to stop; the stop request is SIGTERM.

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/posix/posix_error.h"
#include "platform/service_host.h"
#include "platform/system.h"

namespace zorvane {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  return set;
}

// Takes SIGINT and SIGTERM from a signalfd: no handler runs, so nothing is
// done at the moment a signal arrives, whichever thread it interrupts.
// (A handler also leaves the signal to the runtime that wraps it: under
// ThreadSanitizer, which defers a handler to its own next call, a stop
// request that arrived as the host began to wait was seen to be lost.)
class StopSignalWaiter {
 public:
  // From here on the stop signals wait, pending, until Wait takes one: a stop
  // request that arrives while the service is still starting is not lost.
  static Result<std::unique_ptr<StopSignalWaiter>> Install() {
    sigset_t stop = StopSignals();
    // Blocked in every thread when ReserveStopSignalsForHost ran first, so
    // that the threads the service starts inherit the block and none takes
    // a stop signal by its default action. Blocked here too, for this thread.
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (fd < 0) return ErrnoError("signalfd", errno);
    // The default action, whatever was inherited: a Core started in the
    // background by a shell, which ignores SIGINT there, still stops on it.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    auto waiter = std::unique_ptr<StopSignalWaiter>(new StopSignalWaiter);
    waiter->fd_.Reset(fd);
    return waiter;
  }

  // Blocks until a stop signal has arrived, then unblocks the stop signals in
  // this thread: a second Ctrl+C during the stop ends the process as usual.
  // An idle Core is not woken to look.
  Error Wait() {
    for (;;) {
      struct signalfd_siginfo info;
      ssize_t n = ::read(fd_.get(), &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError("read signalfd", errno);
      return Error::Msg("short read from signalfd");
    }
    sigset_t stop = StopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    return {};
  }

 private:
  StopSignalWaiter() = default;
  ScopedFd fd_;
};

// Sends a state line to systemd's notification socket, if there is one.
void NotifyServiceManager(std::string_view state) {
  std::string path = GetEnv("NOTIFY_SOCKET");
  if (path.empty()) return;
  struct sockaddr_un addr;
  ::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return;
  ::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(
      offsetof(struct sockaddr_un, sun_path) + path.size());
  ScopedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  [[maybe_unused]] ssize_t n =
      ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<struct sockaddr*>(&addr), len);
}

class PosixServiceHost final : public ServiceHost {
 public:
  PosixServiceHost(ServiceDelegate* delegate, ServiceConfig config)
      : delegate_(delegate), config_(std::move(config)) {}

  Error Run() override {
    bool managed = StartedByServiceManager();
    auto waiter = StopSignalWaiter::Install();
    if (!waiter.ok()) return waiter.error();
    if (Error err = delegate_->Start()) return err;
    if (managed) NotifyServiceManager("READY=1");
    if (Error err = (*waiter)->Wait()) return err;
    if (managed) NotifyServiceManager("STOPPING=1");
    return delegate_->Stop();
  }

 private:
  ServiceDelegate* delegate_;
  ServiceConfig config_;
};

}  // namespace

Result<std::unique_ptr<ServiceHost>> NewServiceHost(ServiceDelegate* delegate,
                                                    ServiceConfig config) {
  if (delegate == nullptr) return Error::Msg("no service delegate");
  if (config.name.empty()) return Error::Msg("service name is empty");
  return std::unique_ptr<ServiceHost>(
      new PosixServiceHost(delegate, std::move(config)));
}

void ReserveStopSignalsForHost() {
  sigset_t stop = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void WriteServiceManagerLog(int syslog_priority, std::string_view message) {
  if (!StartedByServiceManager()) return;
  // Appended piece by piece: gcc 12 at -O3 takes "<" + std::to_string(...)
  // for an overlapping copy (-Wrestrict), which it is not.
  std::string line(1, '<');
  line += std::to_string(syslog_priority);
  line += '>';
  line += message;
  line += '\n';
  WriteStderr(line);
}

void SetServiceManagerStatus(std::string_view text) {
  if (!StartedByServiceManager()) return;
  NotifyServiceManager("STATUS=" + std::string(text));
}

bool StartedByServiceManager() {
  static const bool managed =
      ::getppid() == 1 && !GetEnv("INVOCATION_ID").empty();
  return managed;
}

Duration ServiceWatchdogPingPeriod() {
  // Read once: the variables are systemd's, and a self-update that runs the
  // new build in this process reads them again.
  static const Duration period = WatchdogPingPeriodFrom(
      GetEnv("WATCHDOG_USEC"), GetEnv("WATCHDOG_PID"), CurrentProcessId());
  return period;
}

void PingServiceWatchdog() {
  if (ServiceWatchdogPingPeriod() == Duration::zero()) return;
  NotifyServiceManager("WATCHDOG=1");
}

Error ReplaceProcessForSelfUpdate(const std::string& executable) {
  if (!StartedByServiceManager()) return {};
  // This process's own arguments ("-m svc"), after its program name.
  Result<std::string> cmdline = ReadWholeFile("/proc/self/cmdline");
  if (!cmdline.ok()) return cmdline.error();
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline->size();) {
    size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    args.emplace_back(*cmdline, at, end - at);
    at = end + 1;
  }
  if (args.empty()) return Error::Msg("/proc/self/cmdline is empty");
  args[0] = executable;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The new build gets a whole watchdog period to come up: the supervision
  // thread stopped pinging when the hand-off began.
  PingServiceWatchdog();
  // Every descriptor of the Core is close-on-exec; the blocked stop signals
  // stay blocked, and one that is pending waits for the new build's host.
  ::execv(executable.c_str(), argv.data());
  return ErrnoError("exec " + executable, errno);
}

int SelfUpdateExitStatus(int status) {
  return StartedByServiceManager() ? kSelfUpdateExitStatus : status;
}

const ServiceManagerLines& ServiceManagerWords() {
  static constexpr ServiceManagerLines kLines = {
      .starting_as_service = "[CORE] Starting as systemd service",
      .restart_architecture =
          "[CORE] Architecture: systemd service, hand-over in place",
      .restart_trigger =
          "[CORE] UPDATE COMPLETE - Handing over to the new build",
  };
  return kLines;
}

bool ServiceManagerLogHoldsEvents() {
  // systemd names the journal's stream in JOURNAL_STREAM ("DEVICE:INODE")
  // when it connects standard output or error to it. A unit whose standard
  // error goes elsewhere has the events only through syslog.
  const std::string stream = GetEnv("JOURNAL_STREAM");
  struct stat st;
  if (stream.empty() || ::fstat(STDERR_FILENO, &st) != 0) return false;
  return stream == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace zorvane
