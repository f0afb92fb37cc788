// The service host on Linux: systemd is the service manager. A unit of
// Type=notify hears READY=1 once the service has started and STOPPING=1 when
// it begins to stop; the stop request is SIGTERM.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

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

// Written by the signal handler, read by the host's thread.
int g_signal_pipe_write = -1;

void OnStopSignal(int) {
  int saved = errno;
  char byte = 1;
  // A full pipe already holds a pending wake-up; nothing is lost.
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

// Catches SIGINT and SIGTERM from the moment it is installed, so that a stop
// request that arrives while the service is still starting is not lost (it
// stays pending until Wait unblocks it). The handler is process-wide: the
// signal is caught whichever thread gets it.
class StopSignalWaiter {
 public:
  static Result<std::unique_ptr<StopSignalWaiter>> Install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    auto waiter = std::unique_ptr<StopSignalWaiter>(new StopSignalWaiter);
    waiter->read_end_.Reset(fds[0]);
    // The write end is never closed: a handler may run at any moment.
    g_signal_pipe_write = fds[1];
    struct sigaction action;
    ::memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    ::sigemptyset(&action.sa_mask);
    // No SA_RESTART: the waiting read below must come back with EINTR, so
    // that a runtime that defers handlers to its next call runs ours.
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return waiter;
  }

  // Blocks until a stop signal has arrived, then restores the default
  // handling: a second Ctrl+C during the stop ends the process as usual.
  Error Wait() {
    // Blocked in every thread when ReserveStopSignalsForHost ran first, so
    // that the threads the service started meanwhile inherited the block: a
    // signal that came since waits, pending, and from now on only this
    // thread takes one. (Taken by a thread that sits in a long timed wait, a
    // runtime that defers handlers, such as ThreadSanitizer's, would run the
    // handler only when that wait ends.)
    sigset_t stop = StopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    char byte;
    for (;;) {
      // No timeout: this thread alone takes the signals, so one interrupts
      // this wait (EINTR), and a runtime that defers handlers runs ours on
      // the next call at the latest. An idle Core is not woken to look.
      struct pollfd pfd = {read_end_.get(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, -1);
      if (ready < 0 && errno != EINTR) return ErrnoError("poll", errno);
      if (ready <= 0) continue;
      ssize_t n = ::read(read_end_.get(), &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno != EINTR) return ErrnoError("read", errno);
    }
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    return {};
  }

 private:
  StopSignalWaiter() = default;
  ScopedFd read_end_;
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
  std::string line = "<" + std::to_string(syslog_priority) + ">";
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

}  // namespace zorvane
