#include "core/periodic_tasks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/shutdown_signal.h"
#include "tests/support/manual_clock.h"

namespace zorvane {
namespace {

using std::chrono::seconds;

// Two tasks at 5 s and 30 s, as the supervisor runs them, on one thread.
class PeriodicTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tasks_.Add(seconds(5), [this] { record("health"); });
    tasks_.Add(seconds(30), [this] { record("enforcement"); });
    runner_ = std::thread([this] { tasks_.Run(cancel_); });
  }

  void TearDown() override {
    cancel_.Raise();
    if (runner_.joinable()) runner_.join();
  }

  // Lets `delta` pass once the runner sleeps again, and waits until it has
  // done what came due.
  void Advance(seconds delta) {
    clock_.BlockUntilWaitsBegun(++waits_);
    clock_.Advance(delta);
  }

  void record(const std::string& name) {
    MutexLock lock(mu_);
    runs_.push_back(std::to_string(std::chrono::duration_cast<seconds>(
                                       clock_.Now() - start_)
                                       .count()) +
                    " " + name);
  }

  // What ran, once the runner sleeps again.
  std::vector<std::string> Runs() {
    clock_.BlockUntilWaitsBegun(waits_ + 1);
    MutexLock lock(mu_);
    return runs_;
  }

  ManualClock clock_;
  const MonoTime start_ = clock_.Now();
  PeriodicTasks tasks_{clock_};
  ShutdownSignal cancel_;
  std::thread runner_;
  size_t waits_ = 0;
  Mutex mu_;
  std::vector<std::string> runs_ GUARDED_BY(mu_);
};

TEST_F(PeriodicTasksTest, EachTaskKeepsItsOwnPeriodOnOneThread) {
  for (int i = 0; i < 12; ++i) Advance(seconds(5));
  EXPECT_EQ(Runs(), (std::vector<std::string>{
                        "5 health", "10 health", "15 health", "20 health",
                        "25 health", "30 health", "30 enforcement", "35 health",
                        "40 health", "45 health", "50 health", "55 health",
                        "60 health", "60 enforcement"}));
}

TEST_F(PeriodicTasksTest, PeriodsMissedWhileBusyRunOnceAndTheScheduleMovesOn) {
  Advance(seconds(95));  // 18 health and 3 enforcement periods at once
  Advance(seconds(5));   // 100
  Advance(seconds(5));   // 105
  Advance(seconds(15));  // 120: the enforcement's next run is 30 s after 95
  Advance(seconds(5));   // 125
  EXPECT_EQ(Runs(),
            (std::vector<std::string>{"95 health", "95 enforcement",
                                      "100 health", "105 health", "120 health",
                                      "125 health", "125 enforcement"}));
}

TEST_F(PeriodicTasksTest, CancelEndsTheSleepAtOnce) {
  Advance(seconds(5));
  clock_.BlockUntilWaitsBegun(++waits_);
  cancel_.Raise();
  runner_.join();
  MutexLock lock(mu_);
  EXPECT_EQ(runs_, std::vector<std::string>{"5 health"});
}

}  // namespace
}  // namespace zorvane
