// The service host on Windows. Under the service control manager the
// process runs the service dispatcher: Run's thread becomes the dispatcher
// thread, on which the control handler runs, and the dispatcher starts
// ServiceMain on a thread of its own, which calls the delegate. In a
// console, Ctrl+C, Ctrl+Break or closing the window stops the service.

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/service_host.h"
#include "platform/win/service_status_machine.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

class WinServiceHost;

// The host inside StartServiceCtrlDispatcherW: ServiceMain takes no context,
// so it finds its host here. Set and cleared by Run's thread.
std::atomic<WinServiceHost*> g_dispatching_host{nullptr};

// The status of the service this process runs, while it starts, runs and
// stops: SetServiceManagerStatus tells it the service's progress.
std::atomic<ServiceStatusMachine*> g_progress_machine{nullptr};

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
    if (machine_ && machine_->overran()) {
      // The system is shutting down and the stop outlived its budget: the
      // service was reported stopped while the service thread still stops.
      // Nothing may wait for it, and the host cannot go while it runs.
      ::TerminateProcess(::GetCurrentProcess(), kStopOverranExitCode);
    }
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
    ServiceStatusMachine* made = nullptr;
    {
      MutexLock lock(mu_);
      made = machine_ = new ServiceStatusMachine(
          [handle](const SERVICE_STATUS& status) {
            SERVICE_STATUS copy = status;
            return ::SetServiceStatus(handle, &copy) != 0;
          },
          RealClock());
    }
    cv_.NotifyAll();
    ServiceStatusMachine& machine = *made;
    // From here on the service's status texts are its progress.
    g_progress_machine.store(&machine);
    machine.BeginStart();

    Error start_error = delegate_->Start();
    Error stop_error;
    if (!start_error) {
      if (machine.EnterRunning()) machine.WaitForStopRequest();
      machine.BeginStop();
      stop_error = delegate_->Stop();
    }
    g_progress_machine.store(nullptr);

    DWORD specific = 0;
    {
      MutexLock lock(mu_);
      if (start_error) {
        specific = kStartFailedExitCode;
        result_ = std::move(start_error);
      } else if (stop_error) {
        specific = kStopFailedExitCode;
        result_ = std::move(stop_error);
      } else if (Error err = machine.error()) {
        result_ = std::move(err);
      }
    }
    // After this report the dispatcher may return and Run destroy the host:
    // nothing here touches it afterwards.
    machine.Finish(specific);
  }

  // Runs on the dispatcher thread, the one inside Run. The handler may be
  // called before the service thread has made the machine.
  DWORD handleControl(DWORD control) {
    ServiceStatusMachine* machine = nullptr;
    {
      MutexLock lock(mu_);
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return machine_ != nullptr; });
      machine = machine_;
    }
    return machine->HandleControl(control);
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
  // Made by the service thread once the handler is registered. Never
  // deleted: a log line on another thread may still be telling it the
  // service's progress as the host returns.
  ServiceStatusMachine* machine_ GUARDED_BY(mu_) = nullptr;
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

// The service manager keeps no log and no status text of a service (the
// Core's events go to the event log); the text is the service's progress.
void WriteServiceManagerLog(int, std::string_view) {}

void SetServiceManagerStatus(std::string_view text) {
  if (ServiceStatusMachine* machine = g_progress_machine.load()) {
    machine->Progress(text);
  }
}

bool StartedByServiceManager() {
  static const bool managed = ParentIsServiceManager();
  return managed;
}

}  // namespace zorvane
