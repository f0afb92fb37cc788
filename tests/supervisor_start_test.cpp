// The supervisor's start-up sequence: the epoch, the owned-Command record and
// the recovery of the Command's binaries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/supervisor.h"
#include "platform/file.h"
#include "tests/support/fake_processes.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

// The three names a Command build can have in the supervisor's directory: the one in use, the one
// it replaced and the one waiting to be installed. Recovery moves builds between them by renaming.
const std::string kCurrent = "zorvane-command" + std::string(kExeSuffix);
const std::string kPrevious = "zorvane-command.old" + std::string(kExeSuffix);
const std::string kStaged = "zorvane-command.new" + std::string(kExeSuffix);

// Creates no supervisor of its own, so a test can first lay out the binaries and the state file
// that Start will find.
class SupervisorStartTest : public ::testing::Test {
 protected:
  // The supervisor keeps pointers to the fixture's fakes and must not outlive the fixture; the
  // tests hold it in a local variable. Supervisors made one after another share the directory, so
  // the second loads what the first has saved.
  std::unique_ptr<Supervisor> NewSupervisorHere() {
    return std::make_unique<Supervisor>(log_.logger(), dir_.path(), Env());
  }
  void WriteState(const std::string& json) {
    dir_.WriteFile("core-state.json", json);
  }

  SupervisorEnvironment Env() {
    SupervisorEnvironment env;
    env.clock = &clock_;
    env.launcher = &launcher_;
    env.process_table = &table_;
    // A call fails the test but returns to the supervisor, unlike a real process exit.
    env.exit_process = [](int) { FAIL() << "the process would end"; };
    return env;
  }

  ScratchDir dir_;
  ManualClock clock_;
  FakeLauncher launcher_;
  FakeProcessTable table_{&launcher_};
  LogCapture log_;
};

// The first round finds no state file and counts from 0 to 1. The second is a new object, so it
// can reach 2 only by reading the epoch back from disk.
TEST_F(SupervisorStartTest, EachStartIncrementsAndPersistsTheEpoch) {
  for (int64_t start = 1; start <= 2; ++start) {
    auto supervisor = NewSupervisorHere();
    ASSERT_FALSE(supervisor->Start());
    EXPECT_EQ(supervisor->current_epoch(), start);
    supervisor->Stop();
  }
  // The whole text is compared, so a renamed, reordered or added field fails here. The command
  // record is all zeros because the directory holds no binary to spawn.
  EXPECT_EQ(dir_.ReadFile("core-state.json"),
            "{\"core_epoch\":2,\"command\":{\"pid\":0,\"epoch\":0,"
            "\"version\":\"\",\"spawned_at\":0},\"crash_count\":0,"
            "\"distress\":false}");
  EXPECT_TRUE(log_.Has("info: [CORE] Epoch incremented: 0 → 1"));
  EXPECT_TRUE(log_.Has("info: [CORE] Epoch incremented: 1 → 2"));
}

// Epoch 7 becomes 8 and the distress flag survives, while the record of process 4242 is dropped.
// There is no binary in the directory, so no spawn fills the record again before the checks.
TEST_F(SupervisorStartTest, ClearsTheOwnedCommandRecordAndKeepsTheRest) {
  WriteState(
      R"({"core_epoch":7,"command":{"pid":4242,"epoch":7,"version":"1.0.0","spawned_at":99},"crash_count":0,"distress":true})");
  auto supervisor = NewSupervisorHere();
  ASSERT_FALSE(supervisor->Start());
  PersistentState state = supervisor->state_manager().Get();
  EXPECT_EQ(state.CoreEpoch, 8);
  EXPECT_EQ(state.Command, CommandState{});
  EXPECT_TRUE(state.Distress);
  // Checked on disk as well as in memory, since a record cleared in memory alone would come back
  // at the next load.
  EXPECT_THAT(
      dir_.ReadFile("core-state.json"),
      ::testing::HasSubstr(
          R"("command":{"pid":0,"epoch":0,"version":"","spawned_at":0})"));
}

TEST_F(SupervisorStartTest, UnreadableStateIsAWarningAndStartsOver) {
  WriteState("{not json");
  auto supervisor = NewSupervisorHere();
  ASSERT_FALSE(supervisor->Start());
  // The defaults have epoch 0, which this start raises to 1.
  EXPECT_EQ(supervisor->current_epoch(), 1);
  EXPECT_TRUE(log_.HasPrefix(
      "warning: [CORE] Failed to load state (using defaults): "));
}

TEST_F(SupervisorStartTest, AnEpochThatCannotBePersistedFailsTheStart) {
  // A directory in the temporary file's place makes every save fail, for
  // any user.
  std::filesystem::create_directory(dir_.Path("core-state.json.tmp"));
  // With a binary present, recovery would have work to do, so the missing "Resolving" line below
  // shows that Start ended before it.
  dir_.WriteFile(kCurrent, "build");
  auto supervisor = NewSupervisorHere();
  Error err = supervisor->Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(log_.Has("error: [CORE] FATAL: Failed to persist epoch: " +
                       err.message()));
  // The increment is logged only once it has been saved. A start that cannot save its epoch must
  // touch neither the binaries nor the state file's final name.
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Epoch incremented"));
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Resolving binary state"));
  EXPECT_FALSE(dir_.Exists("core-state.json"));
}

// The recovery's decision table.
struct RecoveryCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
  std::string name;
  // Which of the three files exist before the start.
  bool current, previous, staged;
  int64_t crash_count;
  // The build that is current afterwards ("" for none) and what is left.
  std::string expect_current;
  // Whether the files under the previous and staged names are still there afterwards.
  bool expect_previous, expect_staged;
  int64_t expect_crash_count;
  // Log lines that must appear in this order, with others allowed in between. An empty list checks
  // nothing.
  std::vector<std::string> expect_lines;
};

class RecoveryTest : public SupervisorStartTest,
                     public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTest, ResolvesTheBinaries) {
  const RecoveryCase& c = GetParam();
  // Each file's content names the place it started in, so reading the current binary after the
  // renames tells which build was moved there.
  if (c.current) dir_.WriteFile(kCurrent, "current");
  if (c.previous) dir_.WriteFile(kPrevious, "previous");
  if (c.staged) dir_.WriteFile(kStaged, "staged");
  WriteState(R"({"core_epoch":4,"crash_count":)" +
             std::to_string(c.crash_count) + R"(,"distress":true})");

  auto supervisor = NewSupervisorHere();
  ASSERT_FALSE(supervisor->Start());

  if (c.expect_current.empty()) {
    EXPECT_FALSE(dir_.Exists(kCurrent));
  } else {
    EXPECT_EQ(dir_.ReadFile(kCurrent), c.expect_current);
  }
  EXPECT_EQ(dir_.Exists(kPrevious), c.expect_previous);
  EXPECT_EQ(dir_.Exists(kStaged), c.expect_staged);
  EXPECT_EQ(supervisor->state_manager().Get().CrashCount, c.expect_crash_count);
  // The recovery ends IDLE; the spawn that follows opens a grace window.
  EXPECT_EQ(supervisor->GetState(), c.expect_current.empty()
                                        ? CoreState::kIdle
                                        : CoreState::kGraceWindow);
  EXPECT_TRUE(log_.Has("info: [CORE] Resolving binary state"));
  // These flags describe the directory as recovery found it, before any rename.
  EXPECT_TRUE(log_.Has(std::string("debug: [CORE] Binary state: exe=") +
                       (c.current ? "true" : "false") +
                       " old=" + (c.previous ? "true" : "false") +
                       " new=" + (c.staged ? "true" : "false")));
  // The epoch is the stored 4 plus 1. The crash count is the loaded one, even in the rows where a
  // rollback then resets it.
  EXPECT_TRUE(log_.Has("debug: [CORE] State: epoch=5 crash_count=" +
                       std::to_string(c.crash_count) + " distress=true"));
  // Starting at -1 lets a match at index 0 pass. Each later line must have a higher index, so for
  // a rollback the warning, ROLLING_BACK and IDLE have to come in that order.
  int last = -1;
  for (const std::string& line : c.expect_lines) {
    int at = log_.IndexOf(line);
    EXPECT_GT(at, last) << line << "\n" << log_.Dump();
    last = at;
  }
  // The crash count on disk matches memory after a rollback.
  if (c.expect_crash_count != c.crash_count) {
    // The literal 0 is enough because the rows that change the count, from 3 and from 1, both end
    // at 0.
    EXPECT_THAT(dir_.ReadFile("core-state.json"),
                ::testing::HasSubstr("\"crash_count\":0"));
  }
}

const char kFatal[] =
    "error: [CORE] FATAL: No command binary available. Awaiting reinstall.";

// Without a current binary, the staged build is installed if the previous one is there too; a
// previous build alone is restored, and with no file at all the start goes on without a Command.
// With a current binary, a rollback needs both a previous build and a crash count above 0. For
// example, count 1 with both files rolls back, count 0 with both keeps the upgrade, and count 4
// without a previous build keeps the current one. A staged file is left alone whenever a current
// binary exists.
INSTANTIATE_TEST_SUITE_P(
    Table, RecoveryTest,
    ::testing::Values(
        RecoveryCase{"FinishesInterruptedInstall",
                     false,
                     true,
                     true,
                     2,
                     "staged",
                     true,
                     false,
                     2,
                     {"warning: [CORE] Completing interrupted upgrade"}},
        RecoveryCase{"RestoresPrevious",
                     false,
                     true,
                     false,
                     0,
                     "previous",
                     false,
                     false,
                     0,
                     {"warning: [CORE] Emergency restore from old binary"}},
        RecoveryCase{"NoBinaryAtAll",
                     false,
                     false,
                     false,
                     3,
                     "",
                     false,
                     false,
                     3,
                     {kFatal}},
        RecoveryCase{
            "RollsBackAfterCrashes",
            true,
            true,
            false,
            3,
            "previous",
            false,
            false,
            0,
            {"warning: [CORE] Detected crash after upgrade, rolling back",
             "debug: [CORE] State → ROLLING_BACK",
             "debug: [CORE] State → IDLE"}},
        RecoveryCase{"RollsBackWithStagedLeftAlone",
                     true,
                     true,
                     true,
                     1,
                     "previous",
                     false,
                     true,
                     0,
                     {"debug: [CORE] State → ROLLING_BACK"}},
        RecoveryCase{"KeepsUpgradeWithoutCrashes",
                     true,
                     true,
                     false,
                     0,
                     "current",
                     true,
                     false,
                     0,
                     {}},
        RecoveryCase{"KeepsCurrentWithoutPrevious",
                     true,
                     false,
                     true,
                     4,
                     "current",
                     false,
                     true,
                     4,
                     {}},
        RecoveryCase{"KeepsLoneCurrent",
                     true,
                     false,
                     false,
                     0,
                     "current",
                     false,
                     false,
                     0,
                     {}}),
    [](const auto& info) { return info.param.name; });

#if !defined(_WIN32)
// Failed renames. A dangling link in the current binary's place reads as
// absent, and renaming a directory onto it fails, so a directory under the
// staged or previous name is a build that cannot be moved into place.
TEST_F(SupervisorStartTest, FallsThroughWhenRenamesFail) {
  std::filesystem::create_symlink(dir_.Path("nowhere"), dir_.Path(kCurrent));
  std::filesystem::create_directories(dir_.Path(kStaged) + "/x");
  // A regular file, unlike the staged directory, can be renamed over the link, so the restore
  // succeeds after the install has failed.
  dir_.WriteFile(kPrevious, "previous");
  auto supervisor = NewSupervisorHere();
  ASSERT_FALSE(supervisor->Start());
  EXPECT_TRUE(log_.HasPrefix(
      "error: [CORE] Failed to complete interrupted upgrade: rename "));
  EXPECT_TRUE(log_.Has("warning: [CORE] Emergency restore from old binary"));
  EXPECT_EQ(dir_.ReadFile(kCurrent), "previous");
}

// With directories under both names, the install and the restore fail in turn. The outcome is the
// same as with no binary at all, and Start still reports success.
TEST_F(SupervisorStartTest, NothingLeftWhenEveryRenameFails) {
  std::filesystem::create_symlink(dir_.Path("nowhere"), dir_.Path(kCurrent));
  std::filesystem::create_directories(dir_.Path(kStaged) + "/x");
  std::filesystem::create_directories(dir_.Path(kPrevious) + "/x");
  auto supervisor = NewSupervisorHere();
  ASSERT_FALSE(supervisor->Start());
  EXPECT_TRUE(
      log_.HasPrefix("error: [CORE] Emergency restore failed: rename "));
  EXPECT_TRUE(log_.Has(kFatal));
  EXPECT_TRUE(log_.HasPrefix("info: [CORE] Supervisor fully initialized"));
}

TEST_F(SupervisorStartTest, FailedRollbackKeepsTheCrashCount) {
  // A current binary that can be neither deleted nor replaced, like the
  // image of a running process.
  std::filesystem::create_directories(dir_.Path(kCurrent) + "/x");
  dir_.WriteFile(kPrevious, "previous");
  WriteState(R"({"crash_count":2})");
  auto supervisor = NewSupervisorHere();
  ASSERT_FALSE(supervisor->Start());
  EXPECT_TRUE(
      log_.HasPrefix("warning: [CORE] Failed to remove binary: remove "));
  EXPECT_TRUE(log_.HasPrefix("error: [CORE] Rollback failed: rename "));
  // A failed rename moves nothing, so the previous build is still there under its old name.
  EXPECT_EQ(dir_.ReadFile(kPrevious), "previous");
  // The count is reset only by a rollback that worked. Clearing it here would hide the crashes
  // although the same build is still in place.
  EXPECT_EQ(supervisor->state_manager().Get().CrashCount, 2);
  // The state goes back to IDLE after a failed rollback too, so the supervisor is not left in
  // ROLLING_BACK.
  EXPECT_LT(log_.IndexOf("debug: [CORE] State → ROLLING_BACK"),
            log_.IndexOf("debug: [CORE] State → IDLE"));
}
#endif

}  // namespace
}  // namespace zorvane
