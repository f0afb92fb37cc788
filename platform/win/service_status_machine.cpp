#include "platform/win/service_status_machine.h"

#include <utility>

#include "platform/win/win_util.h"

namespace zorvane {
namespace {

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

DWORD Milliseconds(std::chrono::milliseconds d) {
  return static_cast<DWORD>(d.count());
}

}  // namespace

ServiceStatusMachine::ServiceStatusMachine(SetStatus set_status, Clock& clock,
                                           ServiceStatusTimes times)
    : set_status_(std::move(set_status)), clock_(clock), times_(times) {
  MutexLock lock(mu_);
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
}

ServiceStatusMachine::~ServiceStatusMachine() {
  std::shared_ptr<Timer> timer;
  {
    MutexLock lock(mu_);
    timer = std::move(shutdown_timer_);
  }
  if (timer) timer->Stop();
}

void ServiceStatusMachine::BeginStart() {
  MutexLock lock(mu_);
  setState(SERVICE_START_PENDING);
}

void ServiceStatusMachine::Progress(std::string_view status_text) {
  MutexLock lock(mu_);
  if (!IsPending(status_.dwCurrentState) || finished_) return;
  ++status_.dwCheckPoint;
  if (status_.dwCurrentState == SERVICE_START_PENDING) {
    waiting_outside_ = status_text.starts_with(kServiceWaitingPrefix);
    status_.dwControlsAccepted = acceptedControls();
    status_.dwWaitHint = Milliseconds(
        waiting_outside_ ? times_.outside_wait_hint : times_.step_hint);
  }
  report();
}

bool ServiceStatusMachine::EnterRunning() {
  MutexLock lock(mu_);
  waiting_outside_ = false;
  if (stop_requested_) return false;
  setState(SERVICE_RUNNING);
  return true;
}

void ServiceStatusMachine::WaitForStopRequest() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stop_requested_; });
}

void ServiceStatusMachine::BeginStop() {
  MutexLock lock(mu_);
  if (status_.dwCurrentState != SERVICE_STOP_PENDING && !finished_) {
    setState(SERVICE_STOP_PENDING);
  }
}

void ServiceStatusMachine::Finish(DWORD specific) {
  std::shared_ptr<Timer> timer;
  {
    MutexLock lock(mu_);
    timer = shutdown_timer_;
  }
  if (timer && !timer->Stop()) {
    // The budget ran out as the stop ended: its report is waited for, so
    // that it never runs on a machine the host has let go.
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return overran_; });
    return;
  }
  MutexLock lock(mu_);
  if (finished_) return;
  finished_ = true;
  status_.dwWin32ExitCode =
      specific == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status_.dwServiceSpecificExitCode = specific;
  setState(SERVICE_STOPPED);
}

DWORD ServiceStatusMachine::HandleControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: {
      MutexLock lock(mu_);
      report();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        MutexLock lock(mu_);
        requestStop(control != SERVICE_CONTROL_STOP);
      }
      cv_.NotifyAll();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

Error ServiceStatusMachine::error() {
  MutexLock lock(mu_);
  return error_;
}

bool ServiceStatusMachine::overran() {
  MutexLock lock(mu_);
  return overran_;
}

void ServiceStatusMachine::requestStop(bool at_shutdown) {
  if (finished_) return;
  if (at_shutdown && !shutdown_timer_) {
    // A stop asked for before the shutdown gets the same bound from now.
    shutdown_timer_ = clock_.AfterFunc(times_.shutdown_budget,
                                       [this] { onShutdownBudgetSpent(); });
  }
  if (stop_requested_) return;
  stop_requested_ = true;
  // Stop-pending goes out before the service thread starts the stop work,
  // so the manager never sees a running service doing it. A start still
  // under way is left pending until it returns: the service thread then
  // stops at once.
  const bool was_waiting = waiting_outside_;
  if (status_.dwCurrentState == SERVICE_RUNNING || was_waiting) {
    setState(SERVICE_STOP_PENDING);
  }
  // The start still waits for the other program before the stop can begin.
  if (was_waiting) {
    status_.dwWaitHint = Milliseconds(times_.outside_wait_hint);
    report();
  }
}

void ServiceStatusMachine::onShutdownBudgetSpent() {
  MutexLock lock(mu_);
  if (finished_) return;
  finished_ = true;
  overran_ = true;
  status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  status_.dwServiceSpecificExitCode = kStopOverranExitCode;
  setState(SERVICE_STOPPED);
  cv_.NotifyAll();
}

DWORD ServiceStatusMachine::acceptedControls() const {
  if (stop_requested_ || finished_) return 0;
  switch (status_.dwCurrentState) {
    case SERVICE_RUNNING:
      return SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN;
    case SERVICE_START_PENDING:
      return waiting_outside_ ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN
                              : 0;
    default:
      return 0;
  }
}

void ServiceStatusMachine::setState(DWORD state) {
  status_.dwCurrentState = state;
  const bool pending = IsPending(state);
  status_.dwCheckPoint = pending ? 1 : 0;
  status_.dwWaitHint = pending ? Milliseconds(times_.step_hint) : 0;
  if (state == SERVICE_STOP_PENDING) waiting_outside_ = false;
  status_.dwControlsAccepted = acceptedControls();
  report();
}

void ServiceStatusMachine::report() {
  // Nothing to tell before the start, which the host reports first.
  if (status_.dwCurrentState == SERVICE_STOPPED && !finished_) return;
  if (!set_status_(status_) && error_.ok()) {
    error_ = LastWinError("SetServiceStatus");
  }
}

}  // namespace zorvane
