// The service host on Windows. Under the service control manager the
// process runs the service dispatcher: Run's thread becomes the dispatcher
// thread, on which the control handler runs, and the dispatcher starts
// ServiceMain on a thread of its own, which calls the delegate. In a
// console, Ctrl+C, Ctrl+Break or closing the window stops the service.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread.h"
#include "platform/service_host.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

// While a start or stop is pending the host raises the check-point this
// often, and tells the service manager to allow this long between raises.
constexpr auto kCheckPointInterval = std::chrono::seconds(1);
constexpr DWORD kPendingWaitHintMs = 10000;

// Service-specific exit codes reported with ERROR_SERVICE_SPECIFIC_ERROR.
constexpr DWORD kStartFailedExitCode = 1;
constexpr DWORD kStopFailedExitCode = 2;

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

class WinServiceHost;

// The host inside StartServiceCtrlDispatcherW: ServiceMain takes no context,
// so it finds its host here. Set and cleared by Run's thread.
std::atomic<WinServiceHost*> g_dispatching_host{nullptr};

// Console interrupts. Both events live as long as the process, because a
// console handler may run on the system's thread at any moment, even while
// Run is returning.
HANDLE ConsoleInterruptEvent() {
  static ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event.get();
}
HANDLE ConsoleStoppedEvent() {
  static ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event.get();
}

// Runs on a thread the system creates for each console event.
BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(ConsoleInterruptEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
      ::SetEvent(ConsoleInterruptEvent());
      // The system ends the process as soon as this handler returns from a
      // close event; hold it until Stop has run (the system's own time limit
      // still applies).
      ::WaitForSingleObject(ConsoleStoppedEvent(), INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

class WinServiceHost final : public ServiceHost {
 public:
  WinServiceHost(ServiceDelegate* delegate, ServiceConfig config)
      : delegate_(delegate),
        config_(std::move(config)),
        name_(Widen(config_.name)) {}

  Error Run() override {
    if (StartedByServiceManager()) return runDispatcher();
    return runInConsole();
  }

 private:
  static void WINAPI ServiceMainEntry(DWORD, wchar_t**) {
    if (WinServiceHost* host = g_dispatching_host.load()) host->serviceMain();
  }

  static DWORD WINAPI ControlHandlerEntry(DWORD control, DWORD, void*,
                                          void* context) {
    return static_cast<WinServiceHost*>(context)->handleControl(control);
  }

  // Blocks in the service dispatcher until the service has reported itself
  // stopped, then returns the error of Start or Stop, or else of a status
  // report that failed.
  Error runDispatcher() {
    WinServiceHost* expected = nullptr;
    if (!g_dispatching_host.compare_exchange_strong(expected, this)) {
      return Error::Msg("a service host is already running in this process");
    }
    std::wstring name = name_;
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMainEntry},
                                    {nullptr, nullptr}};
    Error dispatch_error;
    bool no_controller = false;
    if (!::StartServiceCtrlDispatcherW(table)) {
      no_controller =
          ::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
      dispatch_error = LastWinError("StartServiceCtrlDispatcher");
    }
    g_dispatching_host.store(nullptr);
    // The parent looked like the service manager but no service controller
    // waits for this process: it was started from a console after all.
    if (no_controller) return runInConsole();
    if (dispatch_error) return dispatch_error;
    MutexLock lock(mu_);
    return result_;
  }

  // Runs on the thread the dispatcher starts for the service.
  void serviceMain() {
    SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(
        name_.c_str(), &ControlHandlerEntry, this);
    if (handle == nullptr) {
      Error err = LastWinError("RegisterServiceCtrlHandlerEx");
      MutexLock lock(mu_);
      result_ = std::move(err);
      return;
    }
    {
      MutexLock lock(mu_);
      status_handle_ = handle;
      status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
      setState(SERVICE_START_PENDING);
    }
    // Without it the pending states only lack their check-points, which the
    // service manager tolerates for its wait hint.
    Result<std::thread> check_points =
        StartThread("check-points", [this] { raiseCheckPointsWhilePending(); });

    Error start_error = delegate_->Start();
    Error stop_error;
    if (!start_error) {
      {
        MutexLock lock(mu_);
        if (!stop_requested_) {
          setState(SERVICE_RUNNING);
          cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stop_requested_; });
        }
        // A stop that came while starting found no running service to mark
        // pending; the handler leaves that to this thread.
        if (status_.dwCurrentState != SERVICE_STOP_PENDING) {
          setState(SERVICE_STOP_PENDING);
        }
      }
      stop_error = delegate_->Stop();
    }

    {
      MutexLock lock(mu_);
      finished_ = true;
    }
    cv_.NotifyAll();
    if (check_points.ok()) check_points->join();

    MutexLock lock(mu_);
    DWORD specific = 0;
    if (start_error) {
      specific = kStartFailedExitCode;
      result_ = std::move(start_error);
    } else if (stop_error) {
      specific = kStopFailedExitCode;
      result_ = std::move(stop_error);
    }
    status_.dwWin32ExitCode =
        specific == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = specific;
    // After this report the dispatcher may return and Run destroy the host:
    // nothing here touches it once the lock is released.
    setState(SERVICE_STOPPED);
  }

  // Runs on the dispatcher thread, the one inside Run.
  DWORD handleControl(DWORD control) {
    switch (control) {
      case SERVICE_CONTROL_INTERROGATE: {
        MutexLock lock(mu_);
        report();
        return NO_ERROR;
      }
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: {
        {
          MutexLock lock(mu_);
          if (stop_requested_) return NO_ERROR;
          stop_requested_ = true;
          // Stop-pending goes out before the service thread starts the stop
          // work, so the manager never sees a running service doing it.
          if (status_.dwCurrentState == SERVICE_RUNNING) {
            setState(SERVICE_STOP_PENDING);
          }
        }
        cv_.NotifyAll();
        return NO_ERROR;
      }
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // Runs on its own thread from the start-pending report until the service
  // thread has finished with the delegate. Start and Stop report no progress
  // of their own; a steady check-point keeps a live but slow start or stop
  // (a child given its grace period) from being taken for a hung service.
  void raiseCheckPointsWhilePending() {
    MutexLock lock(mu_);
    while (!finished_) {
      auto next = std::chrono::steady_clock::now() + kCheckPointInterval;
      if (cv_.WaitUntil(mu_, next,
                        [this]() REQUIRES(mu_) { return finished_; })) {
        break;
      }
      if (IsPending(status_.dwCurrentState)) {
        ++status_.dwCheckPoint;
        report();
      }
    }
  }

  // Moves to `state` and reports it. Exit codes are set by the caller before
  // the stopped report.
  void setState(DWORD state) REQUIRES(mu_) {
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                                 : 0;
    bool pending = IsPending(state);
    status_.dwCheckPoint = pending ? 1 : 0;
    status_.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    report();
  }

  void report() REQUIRES(mu_) {
    // The handler can be called between its registration and the first
    // report, before the service thread has stored the status handle.
    if (status_handle_ == nullptr) return;
    if (!::SetServiceStatus(status_handle_, &status_) && result_.ok()) {
      result_ = LastWinError("SetServiceStatus");
    }
  }

  // Blocks until a console interrupt, with Start before and Stop after.
  Error runInConsole() {
    HANDLE interrupt = ConsoleInterruptEvent();
    HANDLE stopped = ConsoleStoppedEvent();
    if (interrupt == nullptr || stopped == nullptr) {
      return Error::Msg("console interrupt events could not be created");
    }
    ::ResetEvent(interrupt);
    ::ResetEvent(stopped);
    // Installed before Start so that an interrupt while starting is kept
    // and ends the run as soon as Start returns.
    if (!::SetConsoleCtrlHandler(&OnConsoleControl, TRUE)) {
      return LastWinError("SetConsoleCtrlHandler");
    }
    Error result = delegate_->Start();
    if (!result) {
      if (::WaitForSingleObject(interrupt, INFINITE) != WAIT_OBJECT_0) {
        result = LastWinError("wait for a console interrupt");
        // The delegate is running: stop it anyway, and report the wait.
        delegate_->Stop().Ignore();
      } else {
        result = delegate_->Stop();
      }
    }
    ::SetEvent(stopped);
    ::SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    return result;
  }

  ServiceDelegate* const delegate_;
  const ServiceConfig config_;
  const std::wstring name_;

  Mutex mu_;
  CondVar cv_;
  SERVICE_STATUS_HANDLE status_handle_ GUARDED_BY(mu_) = nullptr;
  SERVICE_STATUS status_ GUARDED_BY(mu_) = {};
  bool stop_requested_ GUARDED_BY(mu_) = false;
  // Set once the delegate is done; ends the check-point thread.
  bool finished_ GUARDED_BY(mu_) = false;
  Error result_ GUARDED_BY(mu_);
};

bool IsServicesExe(std::wstring_view exe) {
  size_t slash = exe.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) exe.remove_prefix(slash + 1);
  constexpr std::wstring_view kServicesExe = L"services.exe";
  return ::CompareStringOrdinal(
             exe.data(), static_cast<int>(exe.size()), kServicesExe.data(),
             static_cast<int>(kServicesExe.size()), TRUE) == CSTR_EQUAL;
}

bool ParentIsServiceManager() {
  Result<std::vector<ListedProcess>> listed = ListSystemProcesses();
  if (!listed.ok()) return false;
  const std::vector<ListedProcess>& processes = *listed;
  DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found_self = false;
  for (const ListedProcess& p : processes) {
    if (p.pid == self) {
      parent = p.parent;
      found_self = true;
      break;
    }
  }
  if (!found_self) return false;
  for (const ListedProcess& p : processes) {
    if (p.pid != parent) continue;
    // In any session: services run in session 0 on a desktop or server,
    // but in the container's own session in a Windows container, and in
    // session 1 under Wine.
    return IsServicesExe(p.image);
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<ServiceHost>> NewServiceHost(ServiceDelegate* delegate,
                                                    ServiceConfig config) {
  if (delegate == nullptr) return Error::Msg("no service delegate");
  if (config.name.empty()) return Error::Msg("service name is empty");
  return std::unique_ptr<ServiceHost>(
      new WinServiceHost(delegate, std::move(config)));
}

void ReserveStopSignalsForHost() {}

// The service manager keeps no log and no status text of a service; the
// Core's events go to the event log.
void WriteServiceManagerLog(int, std::string_view) {}
void SetServiceManagerStatus(std::string_view) {}

bool StartedByServiceManager() {
  static const bool managed = ParentIsServiceManager();
  return managed;
}

}  // namespace zorvane
