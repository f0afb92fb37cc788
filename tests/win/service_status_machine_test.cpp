// What the service tells the service manager, through a SetServiceStatus
// double, on the manual clock: check-points that rise with the service's
// progress and not with time, a stop taken while a start waits for another
// program to let go of the pipe, and a stop at the system's shutdown bounded
// by its budget.

#include "platform/win/service_status_machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "tests/support/manual_clock.h"

namespace zorvane {
namespace {

using std::chrono::seconds;

constexpr DWORD kRunningControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN;
constexpr char kWaiting[] =
    "starting: waiting for another program to let go of the pipe";

// One report, the fields that matter.
struct Report {
  DWORD state;
  DWORD check_point;
  DWORD wait_hint_ms;
  DWORD controls;
  DWORD specific = 0;  // with ERROR_SERVICE_SPECIFIC_ERROR

  bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
  *os << "{state " << r.state << ", check-point " << r.check_point << ", hint "
      << r.wait_hint_ms << ", controls " << r.controls << ", specific "
      << r.specific << "}";
}

// Stands in for SetServiceStatus: keeps every report.
class StatusDouble {
 public:
  ServiceStatusMachine::SetStatus AsSetStatus() {
    return [this](const SERVICE_STATUS& s) {
      MutexLock lock(mu_);
      DWORD specific = s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                           ? s.dwServiceSpecificExitCode
                           : 0;
      reports_.push_back({s.dwCurrentState, s.dwCheckPoint, s.dwWaitHint,
                          s.dwControlsAccepted, specific});
      if (fail_) ::SetLastError(ERROR_INVALID_HANDLE);
      return !fail_;
    };
  }
  // The reports since the last call.
  std::vector<Report> Take() {
    MutexLock lock(mu_);
    std::vector<Report> taken;
    taken.swap(reports_);
    return taken;
  }
  void FailFromNowOn() {
    MutexLock lock(mu_);
    fail_ = true;
  }

 private:
  Mutex mu_;
  std::vector<Report> reports_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

class ServiceStatusMachineTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  StatusDouble scm_;
  ServiceStatusMachine machine_{scm_.AsSetStatus(), clock_};
};

TEST_F(ServiceStatusMachineTest, CheckPointsRiseWithProgressNotWithTime) {
  machine_.BeginStart();
  EXPECT_THAT(scm_.Take(), ::testing::ElementsAre(
                               Report{SERVICE_START_PENDING, 1, 30000, 0}));

  // A minute without a word from the service: nothing to tell.
  clock_.Advance(seconds(60));
  EXPECT_THAT(scm_.Take(), ::testing::IsEmpty());

  machine_.Progress("starting: claiming the pipe");
  machine_.Progress("starting: ending the Commands left running");
  EXPECT_THAT(scm_.Take(), ::testing::ElementsAre(
                               Report{SERVICE_START_PENDING, 2, 30000, 0},
                               Report{SERVICE_START_PENDING, 3, 30000, 0}));

  ASSERT_TRUE(machine_.EnterRunning());
  // What it does while running is no check-point.
  machine_.Progress("supervising pid 9, epoch 2");
  EXPECT_THAT(scm_.Take(), ::testing::ElementsAre(Report{SERVICE_RUNNING, 0, 0,
                                                         kRunningControls}));

  EXPECT_EQ(machine_.HandleControl(SERVICE_CONTROL_STOP),
            static_cast<DWORD>(NO_ERROR));
  machine_.WaitForStopRequest();
  machine_.BeginStop();
  clock_.Advance(seconds(60));
  machine_.Progress("stopping: ending the Command");
  machine_.Finish(0);
  EXPECT_THAT(scm_.Take(),
              ::testing::ElementsAre(Report{SERVICE_STOP_PENDING, 1, 30000, 0},
                                     Report{SERVICE_STOP_PENDING, 2, 30000, 0},
                                     Report{SERVICE_STOPPED, 0, 0, 0}));
  EXPECT_FALSE(machine_.error());
}

// The start waits up to two minutes for a program that squats on the pipe:
// the stop is taken meanwhile and the start, once it returns, stops.
TEST_F(ServiceStatusMachineTest, TakesTheStopWhileTheStartWaitsForThePipe) {
  machine_.BeginStart();
  machine_.Progress("starting: claiming the pipe");
  machine_.Progress(kWaiting);
  scm_.Take();
  machine_.Progress(kWaiting);
  EXPECT_THAT(scm_.Take(),
              ::testing::ElementsAre(
                  Report{SERVICE_START_PENDING, 4, 150000, kRunningControls}));

  EXPECT_EQ(machine_.HandleControl(SERVICE_CONTROL_STOP),
            static_cast<DWORD>(NO_ERROR));
  EXPECT_THAT(scm_.Take(), ::testing::ElementsAre(
                               Report{SERVICE_STOP_PENDING, 1, 30000, 0},
                               Report{SERVICE_STOP_PENDING, 1, 150000, 0}));

  // The start returns when the pipe is free or the wait gives up.
  EXPECT_FALSE(machine_.EnterRunning());
  machine_.BeginStop();
  machine_.Finish(0);
  EXPECT_THAT(scm_.Take(),
              ::testing::ElementsAre(Report{SERVICE_STOPPED, 0, 0, 0}));
}

TEST_F(ServiceStatusMachineTest, TheStopIsRefusedAgainOnceThePipeIsFree) {
  machine_.BeginStart();
  machine_.Progress(kWaiting);
  machine_.Progress("starting: ending the Commands left running");
  std::vector<Report> reports = scm_.Take();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].controls, kRunningControls);
  EXPECT_EQ(reports[2], (Report{SERVICE_START_PENDING, 3, 30000, 0}));

  // A stop the manager should not have sent is kept, and done after Start.
  machine_.HandleControl(SERVICE_CONTROL_STOP);
  EXPECT_THAT(scm_.Take(), ::testing::IsEmpty());
  EXPECT_FALSE(machine_.EnterRunning());
  machine_.BeginStop();
  EXPECT_THAT(scm_.Take(), ::testing::ElementsAre(
                               Report{SERVICE_STOP_PENDING, 1, 30000, 0}));
}

// At the system's shutdown the stop has 20 s; a stop that takes longer is
// reported stopped anyway, so that the system is not held up.
TEST_F(ServiceStatusMachineTest, AStopAtShutdownIsBoundedByItsBudget) {
  for (DWORD control :
       {SERVICE_CONTROL_PRESHUTDOWN, SERVICE_CONTROL_SHUTDOWN}) {
    SCOPED_TRACE(control);
    StatusDouble scm;
    ServiceStatusMachine machine(scm.AsSetStatus(), clock_);
    machine.BeginStart();
    ASSERT_TRUE(machine.EnterRunning());
    scm.Take();

    EXPECT_EQ(machine.HandleControl(control), static_cast<DWORD>(NO_ERROR));
    machine.WaitForStopRequest();
    machine.BeginStop();
    clock_.Advance(seconds(19));
    clock_.WaitForTimers();
    EXPECT_THAT(scm.Take(), ::testing::ElementsAre(
                                Report{SERVICE_STOP_PENDING, 1, 30000, 0}));

    clock_.Advance(seconds(1));
    clock_.WaitForTimers();
    EXPECT_THAT(scm.Take(),
                ::testing::ElementsAre(
                    Report{SERVICE_STOPPED, 0, 0, 0, kStopOverranExitCode}));
    EXPECT_TRUE(machine.overran());

    // The stop's own end comes too late to be told.
    machine.Finish(0);
    EXPECT_THAT(scm.Take(), ::testing::IsEmpty());
  }
}

TEST_F(ServiceStatusMachineTest, AStopAtShutdownThatEndsInTimeIsAPlainStop) {
  machine_.BeginStart();
  ASSERT_TRUE(machine_.EnterRunning());
  machine_.HandleControl(SERVICE_CONTROL_PRESHUTDOWN);
  machine_.BeginStop();
  clock_.Advance(seconds(5));
  machine_.Progress("stopping: ending the Command");
  machine_.Finish(0);
  clock_.Advance(seconds(60));
  clock_.WaitForTimers();
  std::vector<Report> reports = scm_.Take();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (Report{SERVICE_STOPPED, 0, 0, 0}));
  EXPECT_EQ(
      std::count_if(reports.begin(), reports.end(),
                    [](const Report& r) { return r.state == SERVICE_STOPPED; }),
      1);
  EXPECT_FALSE(machine_.overran());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(ServiceStatusMachineTest, ReportsFailuresAndAnswersOtherControls) {
  machine_.BeginStart();
  scm_.Take();
  EXPECT_EQ(machine_.HandleControl(SERVICE_CONTROL_INTERROGATE),
            static_cast<DWORD>(NO_ERROR));
  EXPECT_THAT(scm_.Take(), ::testing::ElementsAre(
                               Report{SERVICE_START_PENDING, 1, 30000, 0}));
  EXPECT_EQ(machine_.HandleControl(SERVICE_CONTROL_PAUSE),
            static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));

  scm_.FailFromNowOn();
  machine_.Progress("starting: claiming the pipe");
  EXPECT_EQ(machine_.error().system_code(), ERROR_INVALID_HANDLE);
  // A start that fails reports its exit code.
  machine_.Finish(kStartFailedExitCode);
  std::vector<Report> reports = scm_.Take();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(),
            (Report{SERVICE_STOPPED, 0, 0, 0, kStartFailedExitCode}));
}

// The service thread waits for the stop that the dispatcher thread brings.
TEST_F(ServiceStatusMachineTest, TheStopWakesTheServiceThread) {
  machine_.BeginStart();
  ASSERT_TRUE(machine_.EnterRunning());
  std::thread service([&] {
    machine_.WaitForStopRequest();
    machine_.BeginStop();
    machine_.Finish(0);
  });
  machine_.HandleControl(SERVICE_CONTROL_SHUTDOWN);
  service.join();
  std::vector<Report> reports = scm_.Take();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (Report{SERVICE_STOPPED, 0, 0, 0}));
}

}  // namespace
}  // namespace zorvane
