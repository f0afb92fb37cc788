// Spawning, watching, crash back-off and distress, on the manual clock with
// fake processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/system.h"
#include "tests/support/supervisor_fixture.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SupervisionTest : public SupervisorFixture {};

TEST_F(SupervisionTest, StartsTheCommandWithTheOwnershipToken) {
  WriteStateEpoch(41);
  StartWithCommand();
  ProcessSpec spec = launcher_.command_specs().at(0);
  EXPECT_EQ(spec.program, dir_.Path(Current()));
  EXPECT_THAT(spec.args,
              ElementsAre("-m", "agentsvc", "-epoch", "42", "-core-pid",
                          std::to_string(CurrentProcessId())));
  EXPECT_TRUE(spec.contain);
  EXPECT_FALSE(spec.capture_stdout || spec.capture_stderr ||
               spec.inherit_stdio);
  int64_t pid = launcher_.last_command()->pid();
  EXPECT_TRUE(
      log_.Has("info: [CORE] Spawning Command: " + dir_.Path(Current())));
  EXPECT_TRUE(log_.Has("info: [CORE] → epoch=42 version=1.0.0"));
  EXPECT_TRUE(log_.Has("info: [CORE] Command spawned: PID=" +
                       std::to_string(pid) + " epoch=42"));
  CommandState record = supervisor_->state_manager().Get().Command;
  EXPECT_EQ(record.PID, pid);
  EXPECT_EQ(record.Epoch, 42);
  EXPECT_EQ(record.Version, "1.0.0");
  EXPECT_EQ(supervisor_->GetState(), CoreState::kGraceWindow);
  EXPECT_THAT(dir_.ReadFile("core-state.json"),
              HasSubstr("\"pid\":" + std::to_string(pid) + ",\"epoch\":42"));
}

TEST_F(SupervisionTest, TheStatusTellsWhatRunsSinceWhenAndHowTheLastEnded) {
  WriteStateEpoch(6);
  StartWithCommand();
  const int64_t first = launcher_.last_command()->pid();
  Pass(seconds(75));
  CoreStatusDetails running = supervisor_->StatusDetails();
  EXPECT_EQ(running.CorePid, CurrentProcessId());
  EXPECT_EQ(running.CoreEpoch, 7);
  EXPECT_EQ(running.CommandPid, first);
  EXPECT_EQ(running.CommandUptimeSeconds, 75);
  EXPECT_FALSE(running.LastExitCode.has_value());
  EXPECT_FALSE(running.GaveUp || running.Distress);

  CommandRunsAndExits(seconds(2), 3);  // after a long run: no crash
  CoreStatusDetails ended = supervisor_->StatusDetails();
  EXPECT_EQ(ended.CommandPid, 0);
  EXPECT_EQ(ended.CrashCount, 0);
  EXPECT_EQ(ended.LastExitCode, 3);
  Pass(seconds(0));  // restarted at once
  CoreStatusDetails again = supervisor_->StatusDetails();
  EXPECT_NE(again.CommandPid, first);
  EXPECT_NE(again.CommandPid, 0);
  EXPECT_EQ(again.CommandUptimeSeconds, 0);
  EXPECT_EQ(again.State, "GRACE_WINDOW");
  EXPECT_EQ(again.LastExitCode, 3);
}

// gcc 12 at -O3 takes the clean-up of the table below for a read of an
// uninitialized string (-Wmaybe-uninitialized), which it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(SupervisionTest, ProbesTheVersion) {
  struct Case {
    ProbeBehaviour probe;
    std::string version;
    std::string debug_prefix;
  } cases[] = {
      {{"\n\n  Zorvane Command 1.4.2 extra words\n\n", 0}, "1.4.2", ""},
      {{"Zorvane Command v1\n", 0},
       "unknown",
       "debug: [CORE] Could not parse version from output: Zorvane Command v1"},
      {{"1.4.2\n", 0},
       "unknown",
       "debug: [CORE] Could not parse version from output: 1.4.2"},
      {{"Zorvane Command 1.4.2\n", 2},
       "unknown",
       "debug: [CORE] Could not extract version from binary: exit status 2"},
      {{"", 0, /*hang=*/true},
       "unknown",
       "debug: [CORE] Could not extract version from binary: "},
      {{"", 0, false, /*fail_start=*/true},
       "unknown",
       "debug: [CORE] Could not extract version from binary: fork/exec "},
  };
  dir_.WriteFile(Current(), "build");
  for (const Case& c : cases) {
    launcher_.SetProbe(c.probe);
    ScratchDir dir;
    dir.WriteFile(Current(), "build");
    LogCapture log;
    Supervisor supervisor(log.logger(), dir.path(), Env());
    ASSERT_FALSE(supervisor.Start());
    EXPECT_TRUE(log.Has("info: [CORE] → epoch=1 version=" + c.version))
        << log.Dump();
    if (!c.debug_prefix.empty()) {
      EXPECT_TRUE(log.HasPrefix(c.debug_prefix)) << log.Dump();
    }
    supervisor.Stop();
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(SupervisionTest, MissingBinaryIsNoErrorAndSpawnsNothing) {
  MakeSupervisor();
  ASSERT_FALSE(supervisor_->Start());
  EXPECT_EQ(launcher_.command_count(), 0u);
  EXPECT_TRUE(log_.Has("error: [CORE] Cannot spawn Command: binary not found"));
  EXPECT_TRUE(log_.HasPrefix("info: [CORE] Supervisor fully initialized"));
}

TEST_F(SupervisionTest, AFailedFirstSpawnFailsTheStart) {
  dir_.WriteFile(Current(), "build");
  launcher_.FailNextStart(Error::Msg("fork/exec x: Access is denied."));
  MakeSupervisor();
  Error err = supervisor_->Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(log_.Has(
      "error: [CORE] Failed to spawn Command: fork/exec x: Access is denied."));
  // The pre-persisted record stays, in memory and in the file: pid 0 with
  // the epoch and the version.
  CommandState record = supervisor_->state_manager().Get().Command;
  EXPECT_EQ(record.PID, 0);
  EXPECT_EQ(record.Epoch, 1);
  EXPECT_EQ(record.Version, "1.0.0");
  EXPECT_THAT(dir_.ReadFile("core-state.json"),
              HasSubstr(R"("command":{"pid":0,"epoch":1,"version":"1.0.0",)"));
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Supervisor fully initialized"));
}

TEST_F(SupervisionTest, CleanSlateKillsEveryCommandAndPausesASecond) {
  table_.AddStray(700);
  table_.AddStray(701);
  dir_.WriteFile(Current(), "build");
  MakeSupervisor();
  auto start =
      std::async(std::launch::async, [&] { return supervisor_->Start(); });
  clock_.BlockUntilWaiters(1);  // the pause
  EXPECT_EQ(launcher_.command_count(), 0u);
  clock_.Advance(seconds(1));
  ASSERT_FALSE(start.get());
  EXPECT_THAT(table_.kills(), ElementsAre(700, 701));
  EXPECT_TRUE(
      log_.Has("info: [CORE] ENFORCER: Killing pre-existing process PID=700"));
  EXPECT_TRUE(log_.Has("info: [CORE] Killed 2 pre-existing process(es)"));
  EXPECT_LT(log_.IndexOf("info: [CORE] Killed 2 pre-existing process(es)"),
            log_.IndexOf("info: [CORE] Resolving binary state"));
  EXPECT_EQ(launcher_.command_count(), 1u);
}

// A second Core started by mistake finds the pipe taken: it must leave the
// running Core's Command, epoch and record as they are.
TEST_F(SupervisionTest, ATakenPipeEndsTheStartBeforeAnythingChanges) {
  const std::string state =
      R"({"core_epoch":7,"command":{"pid":4100,"epoch":7,"version":"1.0.0","spawned_at":5},"crash_count":2,"distress":false})";
  WriteState(state);
  table_.AddStray(4100);
  dir_.WriteFile(Current(), "build");
  pipe_claim_error_ =
      Error::Msg("bind /run/zorvane/zorvane-core: Address already in use",
                 ErrorKind::kPipeInUse);
  MakeSupervisor();
  Error err = supervisor_->Start();
  ASSERT_TRUE(err.Is(ErrorKind::kPipeInUse)) << err.message();
  EXPECT_TRUE(table_.kills().empty());
  EXPECT_EQ(table_.kill_all_calls(), 0);
  EXPECT_EQ(launcher_.command_count(), 0u);
  EXPECT_EQ(dir_.ReadFile("core-state.json"), state);
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Epoch incremented"));
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Establishing clean slate"));
}

// Heartbeats count only from the held Command and what it started, never
// from another local client.
TEST_F(SupervisionTest, TheCommandsProcessesAreItsTreeAndNothingElse) {
  StartWithCommand();
  const int64_t command = launcher_.last_command()->pid();
  parents_ = {{9001, command}, {9002, 9001}, {9003, 1}, {9004, 9004}};
  struct Case {
    int64_t pid;
    bool expected;
  } cases[] = {{command, true}, {9001, true}, {9002, true}, {9003, false},
               {9004, false},   {0, false},   {-1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(supervisor_->IsCommandProcess(c.pid), c.expected) << c.pid;
  }
  // Once the Command has ended and its record is cleared, nothing is.
  CommandRunsAndExits(seconds(100));
  EXPECT_FALSE(supervisor_->IsCommandProcess(command));
  EXPECT_FALSE(supervisor_->IsCommandProcess(9002));
}

// A script Command runs as its interpreter, which the listing does not
// name: the Core's own handle says it runs, so it is neither "not found" nor
// started a second time, and strangers are still killed.
TEST_F(SupervisionTest, EnforcementTrustsTheHandleOfTheOwnCommand) {
  StartWithCommand();
  const int64_t command = launcher_.last_command()->pid();
  table_.ListCommands(false);
  table_.AddStray(700);
  for (int pass = 1; pass <= 3; ++pass) {
    clock_.BlockUntilWaiters(1);  // the supervision loop
    clock_.Advance(seconds(30));
    ASSERT_TRUE(WaitUntil([&] {
      return CountPrefix("debug: [CORE] ENFORCER: Owned process PID=" +
                         std::to_string(command) + " is not listed but runs") ==
             size_t(pass);
    })) << log_.Dump();
  }
  EXPECT_THAT(table_.kills(), ElementsAre(700));
  EXPECT_EQ(launcher_.command_count(), 1u);
  EXPECT_FALSE(log_.HasPrefix("warning: [CORE] ENFORCER: Owned process PID="));
  EXPECT_EQ(supervisor_->state_manager().Get().Command.PID, command);
}

// A Command that ends by itself may leave children behind in its group or
// job, and processes that left its group: they end with it, before the Core
// decides on its successor.
TEST_F(SupervisionTest, WhatAnEndedCommandLeftRunningEndsWithIt) {
  std::atomic<bool> tree_ended_first{false};
  std::atomic<size_t> commands_then{0};
  std::shared_ptr<FakeProcess> first;
  Mutex mu;
  end_orphans_ = [&]() -> Result<int64_t> {
    MutexLock lock(mu);
    tree_ended_first = first && first->tree_terminated();
    commands_then = launcher_.command_count();
    return int64_t{2};
  };
  StartWithCommand();
  {
    MutexLock lock(mu);
    first = launcher_.last_command();
  }
  CommandRunsAndExits(seconds(100));
  EXPECT_TRUE(first->tree_terminated());
  EXPECT_EQ(orphan_sweeps_.load(), 1);
  EXPECT_TRUE(tree_ended_first.load());
  EXPECT_EQ(commands_then.load(), 1u);  // before the successor's spawn
  EXPECT_TRUE(
      log_.Has("info: [CORE] Ended 2 process(es) the Command left behind"));

  // A sweep that fails is told, and the supervision goes on.
  end_orphans_ = [] {
    return Result<int64_t>(Error::Msg("opendir /proc: Permission denied"));
  };
  Pass(seconds(0));
  ASSERT_EQ(launcher_.command_count(), 2u) << log_.Dump();
  CommandRunsAndExits(seconds(100));
  EXPECT_TRUE(
      log_.Has("warning: [CORE] Cannot end what the Command left behind: "
               "opendir /proc: Permission denied"));
  Pass(seconds(0));
  EXPECT_EQ(launcher_.command_count(), 3u) << log_.Dump();
}

TEST_F(SupervisionTest, NoPauseWithoutKills) {
  StartWithCommand();  // would block on the manual clock if it paused
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Killed "));
}

TEST_F(SupervisionTest, FiveShortRunsBackOffRaiseDistressAndStop) {
  StartWithCommand();
  const int64_t delays[] = {0, 5, 30, 300};
  for (int crash = 1; crash <= 4; ++crash) {
    CommandRunsAndExits(seconds(3));
    EXPECT_TRUE(log_.Has("warning: [CORE] Crash detected (count=" +
                         std::to_string(crash) + ")"));
    EXPECT_TRUE(log_.Has("info: [CORE] Scheduling restart in " +
                         std::to_string(delays[crash - 1]) + "s"));
    EXPECT_EQ(log_.Has("error: [CORE] Distress threshold reached"), crash == 4);
    size_t before = launcher_.command_count();
    if (delays[crash - 1] > 0) {
      Pass(seconds(delays[crash - 1]) - milliseconds(1));
      EXPECT_EQ(launcher_.command_count(), before) << "restart came early";
      Pass(milliseconds(1));
    } else {
      Pass(seconds(0));
    }
    ASSERT_EQ(launcher_.command_count(), before + 1) << log_.Dump();
  }
  CommandRunsAndExits(seconds(1));
  EXPECT_TRUE(log_.Has(
      "error: [CORE] Max crash count reached - stopping restart attempts"));
  Pass(seconds(3600));
  EXPECT_EQ(launcher_.command_count(), 5u);
  EXPECT_THAT(dir_.ReadFile("core-state.json"),
              HasSubstr("\"crash_count\":5,\"distress\":true"));
}

// An operator brings back a Command the Core gave up on: once, with a fresh
// crash count, and distress still raised.
TEST_F(SupervisionTest, ARestartAfterGivingUpSpawnsOnceWithTheCountReset) {
  StartWithCommand();
  EXPECT_EQ(supervisor_->RestartGivenUp().message(), "the Command is running");
  const int64_t delays[] = {0, 5, 30, 300};
  for (int64_t delay : delays) {
    CommandRunsAndExits(seconds(1));
    // No Command runs while the restart waits: the state is IDLE, whatever
    // window the crashed run had open.
    EXPECT_EQ(supervisor_->StatusDetails().State, "IDLE");
    Pass(seconds(delay));
  }
  CommandRunsAndExits(seconds(1));
  ASSERT_TRUE(log_.Has(
      "error: [CORE] Max crash count reached - stopping restart attempts"));
  ASSERT_EQ(launcher_.command_count(), 5u);

  CoreStatusDetails gave_up = supervisor_->StatusDetails();
  EXPECT_TRUE(gave_up.GaveUp);
  EXPECT_TRUE(gave_up.Distress);
  EXPECT_EQ(gave_up.CrashCount, 5);
  EXPECT_EQ(gave_up.CommandPid, 0);
  EXPECT_EQ(gave_up.LastExitCode, 0);

  EXPECT_FALSE(supervisor_->RestartGivenUp());
  EXPECT_TRUE(log_.Has(
      "info: [CORE] Restart requested after 5 crashes - crash count reset"));
  EXPECT_EQ(launcher_.command_count(), 6u);
  EXPECT_THAT(dir_.ReadFile("core-state.json"),
              HasSubstr("\"crash_count\":0,\"distress\":true"));
  EXPECT_TRUE(supervisor_->RestartGivenUp());  // it runs now
  EXPECT_FALSE(supervisor_->StatusDetails().GaveUp);
  EXPECT_EQ(launcher_.command_count(), 6u);
  // Its crashes count from one again, with the usual back-off.
  CommandRunsAndExits(seconds(1));
  EXPECT_TRUE(log_.Has("warning: [CORE] Crash detected (count=1)"));
  Pass(seconds(0));
  EXPECT_EQ(launcher_.command_count(), 7u);
}

// During a back-off pause the operator's restart starts the Command at once,
// with the count kept; the restart that was due finds it running and stands
// down.
TEST_F(SupervisionTest, ARestartDuringTheBackOffStartsNowAndKeepsTheCount) {
  StartWithCommand();
  CommandRunsAndExits(seconds(1));
  Pass(seconds(0));
  CommandRunsAndExits(seconds(1));  // the second crash: 5 s to wait
  ASSERT_EQ(launcher_.command_count(), 2u);
  EXPECT_FALSE(supervisor_->RestartGivenUp());
  EXPECT_TRUE(log_.Has("info: [CORE] Restart requested"));
  EXPECT_EQ(launcher_.command_count(), 3u);
  EXPECT_EQ(supervisor_->StatusDetails().CrashCount, 2);
  EXPECT_EQ(supervisor_->StatusDetails().State, "GRACE_WINDOW");
  Pass(seconds(5));
  EXPECT_EQ(launcher_.command_count(), 3u);
  EXPECT_TRUE(log_.HasPrefix("debug: [CORE] Restart skipped: Command PID="));
}

// A Core that found no build to start waits for one: the operator puts it
// in place and asks for the restart.
TEST_F(SupervisionTest, ARestartStartsABuildPutInPlaceByHand) {
  MakeSupervisor();
  ASSERT_FALSE(supervisor_->Start());
  ASSERT_EQ(launcher_.command_count(), 0u);
  EXPECT_EQ(supervisor_->RestartGivenUp().message(),
            "no Command build at " + dir_.Path(Current()));
  EXPECT_EQ(supervisor_->StatusDetails().State, "IDLE");
  dir_.WriteFile(Current(), "build");
  EXPECT_FALSE(supervisor_->RestartGivenUp());
  EXPECT_EQ(launcher_.command_count(), 1u);
  EXPECT_NE(supervisor_->StatusDetails().CommandPid, 0);
}

TEST_F(SupervisionTest, RunTimeDecidesBetweenCrashAndRestart) {
  StartWithCommand();
  CommandRunsAndExits(milliseconds(9990));
  EXPECT_TRUE(log_.Has("warning: [CORE] Crash detected (count=1)"));
  EXPECT_TRUE(
      log_.HasPrefix("warning: [CORE] Command exited: code=0 duration=9.99s"));
  Pass(seconds(0));
  ASSERT_EQ(launcher_.command_count(), 2u);

  // Ten seconds or more is a run, whatever the exit code: the count resets
  // and the Command comes back at once.
  CommandRunsAndExits(seconds(10), 3221225477);
  EXPECT_TRUE(
      log_.Has("warning: [CORE] Command exited: code=3221225477 duration=10s"));
  EXPECT_EQ(supervisor_->state_manager().Get().CrashCount, 0);
  EXPECT_EQ(CountPrefix("warning: [CORE] Crash detected"), 1u);
  Pass(seconds(0));
  EXPECT_EQ(launcher_.command_count(), 3u);
  EXPECT_EQ(supervisor_->state_manager().Get().Command.PID,
            launcher_.last_command()->pid());
}

// Between a Command's exit and its successor's start the Core writes
// nothing (each save flushes to the disk): the exit's changes reach the file
// with the start. A restart that waits is preceded by its save.
TEST_F(SupervisionTest, AnImmediateRestartSavesTheExitWithItsStart) {
  struct Case {
    const char* name;
    Duration run_time;
    Duration delay;   // of the restart
    int64_t crashes;  // the count the exit leaves
  };
  const Case cases[] = {
      {"long run", seconds(20), seconds(0), 0},
      {"first crash", seconds(1), seconds(0), 1},
      {"second crash", seconds(1), seconds(5), 2},
  };
  StartWithCommand();
  std::string at_start;
  launcher_.OnCommandStart(
      [&] { at_start = dir_.ReadFile("core-state.json"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = dir_.ReadFile("core-state.json");
    const std::string crashes =
        "\"crash_count\":" + std::to_string(c.crashes) + ",";
    CommandRunsAndExits(c.run_time);
    if (c.delay > Duration::zero()) {
      // Persisted before the restart is armed.
      const std::string saved = dir_.ReadFile("core-state.json");
      EXPECT_THAT(saved, HasSubstr(crashes));
      EXPECT_THAT(saved, HasSubstr(R"("command":{"pid":0,)"));
    }
    const size_t starts = launcher_.command_count();
    Pass(c.delay);
    ASSERT_EQ(launcher_.command_count(), starts + 1) << log_.Dump();
    if (c.delay == Duration::zero()) {
      EXPECT_EQ(at_start, before);
    }
    const std::string after = dir_.ReadFile("core-state.json");
    EXPECT_THAT(after, HasSubstr(crashes));
    EXPECT_THAT(
        after,
        HasSubstr("\"pid\":" + std::to_string(launcher_.last_command()->pid()) +
                  ","));
  }
  launcher_.OnCommandStart(nullptr);
}

// A restart that starts nothing still saves what the exit changed.
TEST_F(SupervisionTest, AnImmediateRestartThatStartsNothingSavesTheExit) {
  StartWithCommand();
  CommandRunsAndExits(seconds(1));
  std::filesystem::remove(dir_.Path(Current()));
  Pass(seconds(0));
  EXPECT_TRUE(log_.Has("error: [CORE] Cannot spawn Command: binary not found"));
  EXPECT_THAT(
      dir_.ReadFile("core-state.json"),
      HasSubstr(
          R"("command":{"pid":0,"epoch":0,"version":"","spawned_at":0},"crash_count":1,)"));
}

TEST_F(SupervisionTest, StopDuringAPendingRestartSpawnsNothing) {
  WriteState(R"({"crash_count":3})");
  StartWithCommand();
  CommandRunsAndExits(seconds(1));
  EXPECT_TRUE(log_.Has("info: [CORE] Scheduling restart in 300s"));
  supervisor_->Stop();
  Pass(seconds(300));
  EXPECT_EQ(launcher_.command_count(), 1u);
  EXPECT_TRUE(log_.Has("info: [CORE] Supervisor stopped"));
}

TEST_F(SupervisionTest, StopKillsTheCommandAndClearsTheRecord) {
  StartWithCommand();
  auto command = launcher_.last_command();
  supervisor_->Stop();
  // By the Core's handle on its tree, never by a bare pid.
  EXPECT_TRUE(command->tree_terminated());
  EXPECT_TRUE(table_.kills().empty());
  EXPECT_TRUE(log_.Has("info: [CORE] Killing Command PID=" +
                       std::to_string(command->pid())));
  EXPECT_THAT(
      dir_.ReadFile("core-state.json"),
      HasSubstr(
          R"("command":{"pid":0,"epoch":0,"version":"","spawned_at":0})"));
  EXPECT_EQ(pipe_->stops_.load(), 1);
  EXPECT_GE(orphan_sweeps_.load(), 1);
  // Its watcher takes the ordinary path, but the restart is suppressed.
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.HasPrefix("warning: [CORE] Crash detected"); }));
  Pass(seconds(0));
  EXPECT_EQ(launcher_.command_count(), 1u);
}

TEST_F(SupervisionTest, AnUnsavableOwnershipKillsTheNewCommandUntilSavesWork) {
  StartWithCommand();
  // From now on every save fails, for any user.
  std::filesystem::create_directory(dir_.Path("core-state.json.tmp"));
  CommandRunsAndExits(seconds(20));
  Pass(seconds(0));
  ASSERT_EQ(launcher_.command_count(), 2u);
  auto second = launcher_.last_command();
  EXPECT_TRUE(
      log_.HasPrefix("error: [CORE] Failed to persist Command ownership: "));
  EXPECT_TRUE(log_.HasPrefix("warning: [CORE] Failed to save state ("));
  EXPECT_TRUE(second->terminated());
  EXPECT_EQ(supervisor_->command_pid(), 0);
  EXPECT_EQ(supervisor_->state_manager().Get().Command.PID, 0);

  // The Core keeps trying with a growing pause: 5 s, then 10 s.
  ASSERT_TRUE(log_.Has("warning: [CORE] Command start failed - retrying in 5s"))
      << log_.Dump();
  Pass(seconds(5));
  ASSERT_EQ(launcher_.command_count(), 3u);
  EXPECT_TRUE(launcher_.last_command()->terminated());
  ASSERT_TRUE(
      log_.Has("warning: [CORE] Command start failed - retrying in 10s"));

  // Once the disk takes writes again, the next try is recorded and kept.
  std::filesystem::remove(dir_.Path("core-state.json.tmp"));
  Pass(seconds(10));
  ASSERT_EQ(launcher_.command_count(), 4u);
  auto kept = launcher_.last_command();
  EXPECT_FALSE(kept->terminated());
  EXPECT_EQ(supervisor_->command_pid(), kept->pid());
  EXPECT_THAT(dir_.ReadFile("core-state.json"),
              HasSubstr("\"pid\":" + std::to_string(kept->pid())));
  Pass(seconds(60));
  EXPECT_EQ(launcher_.command_count(), 4u);
}

TEST_F(SupervisionTest, ARestartThatCannotStartTheProgramIsRetried) {
  StartWithCommand();
  launcher_.FailNextStart(Error::Msg("fork/exec x: Resource temporarily"));
  CommandRunsAndExits(seconds(20));
  Pass(seconds(0));
  ASSERT_TRUE(log_.Has("warning: [CORE] Command start failed - retrying in 5s"))
      << log_.Dump();
  EXPECT_EQ(launcher_.command_count(), 1u);
  Pass(seconds(5));
  ASSERT_EQ(launcher_.command_count(), 2u);
  EXPECT_EQ(supervisor_->command_pid(), launcher_.last_command()->pid());
}

TEST_F(SupervisionTest, AStartThatCannotRunTheBuildRollsBackToThePrevious) {
  dir_.WriteFile(Current(), "build-2");
  dir_.WriteFile(Previous(), "build-1");
  launcher_.FailNextStart(Error::Msg("fork/exec x: Permission denied"));
  MakeSupervisor();
  ASSERT_FALSE(supervisor_->Start()) << log_.Dump();
  EXPECT_TRUE(log_.Has(
      "error: [CORE] Failed to spawn Command: fork/exec x: Permission denied"));
  EXPECT_TRUE(log_.Has("warning: [CORE] Rolling back to previous version"));
  ASSERT_EQ(launcher_.command_count(), 1u);
  EXPECT_EQ(supervisor_->command_pid(), launcher_.last_command()->pid());
  EXPECT_EQ(dir_.ReadFile(Current()), "build-1");
  EXPECT_FALSE(dir_.Exists(Previous()));
}

TEST_F(SupervisionTest, AVersionReportNeverRestoresAClearedRecord) {
  StartWithCommand();
  // The pipe's handlers report versions while the watcher and the
  // enforcement record and clear Commands; a cleared record must stay
  // cleared whatever report ran in between.
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    for (int i = 0; !done.load(); ++i) {
      supervisor_->SetCommandVersion(i % 2 ? "1.0.1" : "1.0.2");
    }
  });
  StateManager& state = supervisor_->state_manager();
  int restored = 0;
  for (int i = 0; i < 2000; ++i) {
    state.SetCommand(7000 + i, 1, "1.0.0");
    state.ClearCommand();
    if (state.GetCommand().PID != 0) ++restored;
  }
  done = true;
  reporter.join();
  EXPECT_EQ(restored, 0);
}

TEST_F(SupervisionTest, ARestartWhileACommandIsHeldSpawnsNoSecond) {
  WriteState(R"({"crash_count":3})");
  StartWithCommand();
  dir_.WriteFile(Previous(), "build-0");
  CommandRunsAndExits(seconds(2));  // crash 4: restart in 300 s
  ASSERT_TRUE(log_.Has("info: [CORE] Scheduling restart in 300s"));
  // The grace window of the crashed build fails and rolls back, which
  // spawns the previous build before the restart is due.
  Pass(seconds(43));
  ASSERT_TRUE(log_.Has("warning: [CORE] Rolling back to previous version"))
      << log_.Dump();
  ASSERT_EQ(launcher_.command_count(), 2u);
  EXPECT_EQ(dir_.ReadFile(Current()), "build-0");
  Pass(seconds(300));
  EXPECT_EQ(launcher_.command_count(), 2u) << log_.Dump();
  EXPECT_TRUE(log_.Has("debug: [CORE] Restart skipped: Command PID=" +
                       std::to_string(launcher_.last_command()->pid()) +
                       " is running"));
  EXPECT_EQ(supervisor_->command_pid(), launcher_.last_command()->pid());
}

TEST_F(SupervisionTest, VersionReportsRewriteTheRecordOnlyOnChange) {
  StartWithCommand();
  int64_t spawned_at = supervisor_->state_manager().Get().Command.SpawnedAt;
  supervisor_->SetCommandVersion("1.0.0");
  EXPECT_FALSE(log_.HasPrefix("debug: [CORE] Command version recorded"));
  clock_.SetWallTime(clock_.WallNow() + seconds(90));
  supervisor_->SetCommandVersion("1.0.1");
  CommandState record = supervisor_->state_manager().Get().Command;
  EXPECT_EQ(record.Version, "1.0.1");
  EXPECT_EQ(record.SpawnedAt, spawned_at + 90);
  EXPECT_THAT(dir_.ReadFile("core-state.json"),
              HasSubstr("\"version\":\"1.0.1\""));
  EXPECT_TRUE(log_.Has("debug: [CORE] Command version recorded: 1.0.1"));

  supervisor_->Stop();
  supervisor_->SetCommandVersion("2.0.0");  // no Command recorded: ignored
  EXPECT_EQ(supervisor_->state_manager().Get().Command.Version, "");
}

TEST_F(SupervisionTest, DistressClearsOnlyWhenHealthyAndIdle) {
  WriteState(R"({"crash_count":4,"distress":true})");
  StartWithCommand();
  EXPECT_FALSE(supervisor_->CanClearDistress());  // grace window
  pipe_->healthy_ = true;
  Pass(seconds(45));
  EXPECT_TRUE(
      log_.Has("info: [CORE] Grace window passed - Command is healthy"));
  EXPECT_EQ(supervisor_->GetState(), CoreState::kIdle);
  ASSERT_TRUE(supervisor_->CanClearDistress());
  supervisor_->ClearDistress();
  PersistentState state = supervisor_->state_manager().Get();
  EXPECT_FALSE(state.Distress);
  EXPECT_EQ(state.CrashCount, 0);  // reset by the passed window, not here
  EXPECT_THAT(dir_.ReadFile("core-state.json"),
              HasSubstr("\"distress\":false"));
}

}  // namespace
}  // namespace zorvane
