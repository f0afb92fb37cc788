// The pure decisions of supervision: what follows a crash or a start that
// could not be made, and what the start-up does with the Command's binaries.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/recovery.h"
#include "core/restart_policy.h"
#include "platform/file.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using std::chrono::seconds;

// Counts below 1 get the longest delay rather than an immediate restart. Distress starts one crash
// before the policy gives up: count 4 raises it but still restarts after 300 s, while count 5
// raises it and stops.
TEST(RestartPolicyTest, CrashCountDecidesDelayDistressAndGivingUp) {
  struct Case {
    int64_t count;
    Duration delay;
    bool distress, give_up;
  } cases[] = {
      {-3, seconds(300), false, false}, {0, seconds(300), false, false},
      {1, seconds(0), false, false},    {2, seconds(5), false, false},
      {3, seconds(30), false, false},   {4, seconds(300), true, false},
      {5, seconds(300), true, true},    {9, seconds(300), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count));
    CrashDecision d = DecideAfterCrash(c.count);
    EXPECT_EQ(d.raise_distress, c.distress);
    EXPECT_EQ(d.give_up, c.give_up);
    // A decision to give up schedules no restart, so its delay is left unchecked; the 300 s in the
    // rows for 5 and 9 only fill the column.
    if (!c.give_up) {
      EXPECT_EQ(d.delay, c.delay);
    }
  }
}

// The argument counts failed starts in a row. The pause grows to 60 s at the fourth and stays
// there, as 1000 shows.
TEST(RestartPolicyTest, StartsThatFailKeepBeingRetriedAtMostAMinuteApart) {
  EXPECT_EQ(SpawnRetryDelay(1), seconds(5));
  EXPECT_EQ(SpawnRetryDelay(2), seconds(10));
  EXPECT_EQ(SpawnRetryDelay(3), seconds(30));
  EXPECT_EQ(SpawnRetryDelay(4), seconds(60));
  EXPECT_EQ(SpawnRetryDelay(1000), seconds(60));
}

TEST(RecoveryDecisionTest, EveryCombinationOfFilesAndCrashes) {
  struct Case {
    bool current, previous, staged;
    int64_t crashes;
    // The flags in order: current is missing, finish the staged install, restore previous, roll
    // back. The second follows `staged` and the third `previous`, both only while current is
    // missing. An empty value means nothing to do, as with 4 crashes but no previous build.
    RecoveryDecision want;
  } cases[] = {
      // current missing: repair by what is there, crashes never matter
      {false, false, false, 0, {true, false, false, false}},
      {false, false, true, 2, {true, true, false, false}},
      {false, true, false, 0, {true, false, true, false}},
      {false, true, true, 7, {true, true, true, false}},
      // current present: only previous with crashes rolls back
      {true, true, false, 1, {false, false, false, true}},
      {true, true, true, 3, {false, false, false, true}},
      {true, true, false, 0, {}},
      {true, false, true, 4, {}},
      {true, false, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "current=" << c.current << " previous=" << c.previous
                 << " staged=" << c.staged << " crashes=" << c.crashes);
    BinaryPresence present{c.current, c.previous, c.staged};
    EXPECT_EQ(DecideRecovery(present, c.crashes), c.want);
  }
}

TEST(RecoveryDecisionTest, RepairFallsBackFromInstallToRestoreToNothing) {
  LogCapture log;
  ScratchDir dir;
  BinarySwapper swapper(log.logger(), dir.path());
  dir.WriteFile("zorvane-command.old" + std::string(kExeSuffix), "build-1");
  dir.WriteFile("zorvane-command.new" + std::string(kExeSuffix), "build-2");
  // No current build was written, so both repairs are chosen and the crash count plays no part.
  RecoveryDecision decision = DecideRecovery(swapper.InspectBinaries(), 0);
  ASSERT_TRUE(decision.complete_install && decision.restore_previous);
  // The staged build goes away between the look and the install.
  std::filesystem::remove(swapper.Paths().staged);

  // The decision is now out of date and still asks for the install. That fails, and the restore
  // that follows makes the result true.
  EXPECT_TRUE(RepairMissingCurrent(decision, swapper, log.logger()));
  // Only the prefix is compared because the rest is the error's own text.
  EXPECT_TRUE(
      log.HasPrefix("error: [CORE] Failed to complete interrupted upgrade: "));
  EXPECT_TRUE(log.Has("warning: [CORE] Emergency restore from old binary"));
  // The content shows which file was used: "build-2" would mean the staged one.
  EXPECT_EQ(dir.ReadFile("zorvane-command" + std::string(kExeSuffix)),
            "build-1");

  // A fresh log and directory keep the first half's messages and files out of this case.
  LogCapture empty_log;
  ScratchDir empty;
  BinarySwapper nothing(empty_log.logger(), empty.path());
  // With no binary present neither repair is selected, so the call returns false.
  EXPECT_FALSE(
      RepairMissingCurrent(DecideRecovery({}, 0), nothing, empty_log.logger()));
  EXPECT_TRUE(empty_log.Has(
      "error: [CORE] FATAL: No command binary available. Awaiting "
      "reinstall."));
}

}  // namespace
}  // namespace zorvane
