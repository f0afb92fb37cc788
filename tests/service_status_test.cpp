// The status text the service manager shows follows the log lines that say
// what the Core does.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/logging/log_level.h"
#include "core/logging/service_status.h"
#include "platform/service_host.h"

namespace zorvane {
namespace {

TEST(ServiceStatusTextTest, FollowsTheStoryOfTheLog) {
  struct Step {
    std::string line;
    std::optional<std::string> status;  // none: unchanged
  };
  const std::vector<Step> story = {
      {"[CORE] Service started successfully", std::nullopt},
      {"[CORE] Cannot spawn Command: binary not found",
       "no Command binary: awaiting install"},
      {"[CORE] Command spawned: PID=4242 epoch=7",
       "supervising pid 4242, epoch 7"},
      {"[CORE] Grace window passed - Command is healthy", std::nullopt},
      {"[CORE] Command exited: code=1 duration=0.2s",
       "waiting to restart the Command"},
      {"[CORE] Distress threshold reached",
       "waiting to restart the Command, distress"},
      {"[CORE] Command spawned: PID=4250 epoch=7",
       "supervising pid 4250, epoch 7, distress"},
      {"[CORE] Command exited: code=1 duration=0.1s",
       "waiting to restart the Command, distress"},
      {"[CORE] Max crash count reached - stopping restart attempts",
       "gave up after 5 crashes, distress"},
      {"[CORE] Command spawned: PID=4301 epoch=7",
       "supervising pid 4301, epoch 7, distress"},
      {"[CORE] Distress flag cleared by Command",
       "supervising pid 4301, epoch 7"},
      // A line that only looks like one is no news.
      {"[CORE] Command spawned: PID= epoch=7", std::nullopt},
      {"Command spawned: PID=1 epoch=1", std::nullopt},
  };
  ServiceStatusText status;
  for (const Step& step : story) {
    EXPECT_EQ(status.Update(step.line), step.status) << step.line;
  }
}

// The steps of a start and a stop: on Windows each new text raises the
// check-point of the pending state, and the wait for the pipe tells the
// host that the start waits on another program.
TEST(ServiceStatusTextTest, TellsTheStepsOfAStartAndAStop) {
  struct Step {
    std::string line;
    std::optional<std::string> status;  // none: unchanged
  };
  const std::string waiting =
      "starting: waiting for another program to let go of the pipe";
  const std::vector<Step> story = {
      {"[CORE] Service starting", "starting"},
      {"[CORE] Supervisor starting - EPOCH MODEL",
       "starting: claiming the pipe"},
      {"[CORE] pipe \\\\.\\pipe\\zorvane-core is held by pid 77 "
       "(squat.exe) - retrying until the name is free",
       waiting},
      // Each report of the wait is progress of its own.
      {"[CORE] pipe \\\\.\\pipe\\zorvane-core is held by pid 77 "
       "(squat.exe) - retrying until the name is free",
       waiting},
      {"[CORE] Epoch incremented: 4 → 5", std::nullopt},
      {"[CORE] Establishing clean slate - killing all Command processes",
       "starting: ending the Commands left running"},
      {"[CORE] IPC server started on \\\\.\\pipe\\zorvane-core",
       "starting: spawning the Command"},
      {"[CORE] Command spawned: PID=900 epoch=5",
       "supervising pid 900, epoch 5"},
      // Started with its Command: that says more than "running".
      {"[CORE] Supervisor fully initialized (epoch=5)", std::nullopt},
      {"[CORE] Service stopping", "stopping"},
      {"[CORE] Supervisor stopping", "stopping: ending the Command"},
      {"[CORE] Service stopped", "stopped"},
  };
  ServiceStatusText status;
  for (const Step& step : story) {
    EXPECT_EQ(status.Update(step.line), step.status) << step.line;
  }
  EXPECT_TRUE(waiting.starts_with(kServiceWaitingPrefix));
  // Started, but the Command could not be spawned.
  ServiceStatusText without_command;
  without_command.Update("[CORE] IPC server started on zorvane-core");
  EXPECT_EQ(without_command.Update("[CORE] Supervisor fully initialized"),
            "running");
  EXPECT_FALSE(std::string("starting: claiming the pipe")
                   .starts_with(kServiceWaitingPrefix));
}

TEST(ServiceStatusTextTest, DistressBeforeAnyActivityIsTheStatus) {
  ServiceStatusText status;
  EXPECT_EQ(status.Update("[CORE] Distress threshold reached"), "distress");
  EXPECT_EQ(status.Update("[CORE] Distress flag cleared by Command"), "");
}

TEST(SyslogPriorityTest, EachLevelHasTheJournalsPriority) {
  const std::pair<LogLevel, int> cases[] = {
      {LogLevel::kPanic, 2},   {LogLevel::kFatal, 2}, {LogLevel::kError, 3},
      {LogLevel::kWarning, 4}, {LogLevel::kInfo, 6},  {LogLevel::kDebug, 7},
      {LogLevel::kTrace, 7},
  };
  for (const auto& [level, priority] : cases) {
    EXPECT_EQ(SyslogPriority(level), priority) << static_cast<int>(level);
  }
}

}  // namespace
}  // namespace zorvane
