// The Command's update with its grace window and rollback, and the Core's
// self-update, on the manual clock with fake processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/core_update.h"
#include "core/sha256_file.h"
#include "platform/system.h"
#include "tests/support/supervisor_fixture.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

class UpdateTest : public SupervisorFixture {
 protected:
  // Starts with build-1 and lets its grace window pass.
  void StartHealthy() {
    StartWithCommand();
    pipe_->healthy_ = true;
    Pass(seconds(45));
    ASSERT_EQ(supervisor_->GetState(), CoreState::kIdle) << log_.Dump();
  }

  // Begins an update of the Command as the pipe handler does.
  void BeginUpdate(const std::string& path) {
    CoreState busy;
    ASSERT_TRUE(supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy));
    supervisor_->LaunchApplyUpdate(path);
  }

  // Runs an update that gets as far as killing the running Command through
  // its two pauses, to its end: the swap failed, or the new build runs with
  // its timers armed. The supervision loop waits on the clock meanwhile.
  void ApplyUpdate(const std::string& path) {
    constexpr size_t kLoops = 1;
    const size_t commands = launcher_.command_count();
    const size_t kills = CountPrefix("info: [CORE] Killing Command PID=");
    auto swapped = [this] {
      return CountPrefix("info: [CORE] Binary swap complete");
    };
    auto swap_failed = [this] {
      return CountPrefix("error: [CORE] Atomic swap failed");
    };
    const size_t swaps = swapped();
    const size_t swap_failures = swap_failed();
    // The loop, still in its last pass, would wait for the lock the update
    // holds across its pauses, instead of on the clock.
    clock_.BlockUntilWaiters(kLoops);
    BeginUpdate(path);
    ASSERT_TRUE(WaitUntil([&] {
      return CountPrefix("info: [CORE] Killing Command PID=") > kills;
    })) << log_.Dump();
    clock_.BlockUntilWaiters(kLoops + 1);
    clock_.Advance(seconds(2));
    ASSERT_TRUE(WaitUntil([&] {
      return swapped() > swaps || swap_failed() > swap_failures;
    })) << log_.Dump();
    if (swapped() == swaps) return;
    clock_.BlockUntilWaiters(kLoops + 1);
    clock_.Advance(milliseconds(250));
    // Arming the post-upgrade enforcement is the update's last step, and the
    // update runs under the supervisor's lock (Supervisor::ApplyUpdate):
    // once command_pid() has that lock, every timer of the update is armed.
    ASSERT_TRUE(WaitUntil([&] {
      return log_.Has(
          "info: [CORE] Scheduling post-upgrade enforcement in 30s");
    })) << log_.Dump();
    supervisor_->command_pid();
    ASSERT_GT(launcher_.command_count(), commands) << log_.Dump();
  }
};

TEST_F(UpdateTest, AHealthyNewBuildIsKeptAndTheFallbackDeleted) {
  StartHealthy();
  auto old_command = launcher_.last_command();
  dir_.WriteFile("incoming.bin", "build-2");
  ApplyUpdate(dir_.Path("incoming.bin"));
  ASSERT_TRUE(WaitUntil([&] {
    return log_.HasPrefix("info: [CORE] Intentional kill detected");
  }));

  EXPECT_TRUE(old_command->terminated());
  EXPECT_EQ(dir_.ReadFile(Current()), "build-2");
  EXPECT_EQ(dir_.ReadFile(Previous()), "build-1");
  EXPECT_FALSE(dir_.Exists("incoming.bin"));
  EXPECT_FALSE(dir_.Exists(Staged()));
  for (const std::string& line : std::vector<std::string>{
           "info: [CORE] UPGRADE: Applying update from: " +
               dir_.Path("incoming.bin"),
           "debug: [CORE] State → SWAPPING",
           "debug: [CORE] Moving " + dir_.Path(Current()) + " → " +
               dir_.Path(Previous()),
           "info: [CORE] Binary swap complete",
           "info: [CORE] Scheduling post-upgrade enforcement in 30s",
           "info: [CORE] Intentional kill detected for PID=" +
               std::to_string(old_command->pid()) +
               ", skipping auto-restart"}) {
    EXPECT_TRUE(log_.Has(line)) << line << "\n" << log_.Dump();
  }
  EXPECT_EQ(supervisor_->state_manager().Get().CrashCount, 0);
  EXPECT_EQ(supervisor_->GetState(), CoreState::kGraceWindow);
  EXPECT_EQ(supervisor_->command_pid(), launcher_.last_command()->pid());

  Pass(seconds(30));
  EXPECT_TRUE(log_.Has("info: [CORE] Running post-upgrade enforcement"));
  Pass(seconds(15));
  EXPECT_TRUE(
      log_.Has("info: [CORE] Grace window passed - Command is healthy"));
  EXPECT_FALSE(dir_.Exists(Previous()));
  EXPECT_EQ(supervisor_->GetState(), CoreState::kIdle);
  EXPECT_EQ(launcher_.command_count(), 2u);
}

TEST_F(UpdateTest, ASilentNewBuildIsRolledBack) {
  WriteState(R"({"crash_count":0})");
  StartHealthy();
  dir_.WriteFile("incoming.bin", "build-2");
  ApplyUpdate(dir_.Path("incoming.bin"));
  auto new_build = launcher_.last_command();
  pipe_->healthy_ = false;  // the new build never sends a heartbeat
  Pass(seconds(45));
  ASSERT_TRUE(WaitUntil([&] { return launcher_.command_count() == 3; }))
      << log_.Dump();
  EXPECT_TRUE(
      log_.Has("warning: [CORE] Grace window failed - Command unhealthy"));
  EXPECT_TRUE(log_.Has("warning: [CORE] Rolling back to previous version"));
  EXPECT_TRUE(new_build->terminated());
  EXPECT_EQ(dir_.ReadFile(Current()), "build-1");
  EXPECT_FALSE(dir_.Exists(Previous()));
  EXPECT_EQ(supervisor_->GetState(), CoreState::kGraceWindow);
  // The killed build's watcher neither counts a crash nor clears the
  // replacement.
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Has("info: [CORE] Intentional kill detected for PID=" +
                    std::to_string(new_build->pid()) +
                    ", skipping auto-restart");
  }));
  EXPECT_EQ(supervisor_->state_manager().Get().CrashCount, 0);
  EXPECT_EQ(supervisor_->command_pid(), launcher_.last_command()->pid());
  EXPECT_EQ(supervisor_->state_manager().Get().Command.PID,
            launcher_.last_command()->pid());
}

TEST_F(UpdateTest, WithoutAFallbackAnUnhealthyCommandStaysInItsWindow) {
  StartWithCommand();
  Pass(seconds(45));
  EXPECT_TRUE(
      log_.Has("warning: [CORE] Grace window failed - Command unhealthy"));
  EXPECT_FALSE(log_.Has("warning: [CORE] Rolling back to previous version"));
  EXPECT_EQ(supervisor_->GetState(), CoreState::kGraceWindow);
  CoreState busy;
  EXPECT_FALSE(supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy));
  EXPECT_EQ(busy, CoreState::kGraceWindow);
  EXPECT_FALSE(launcher_.last_command()->terminated());
}

TEST_F(UpdateTest, AMissingSourceLeavesTheCommandAlone) {
  StartHealthy();
  BeginUpdate(dir_.Path("nowhere.bin"));
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Has("error: [CORE] Update binary not found: " +
                    dir_.Path("nowhere.bin"));
  })) << log_.Dump();
  ASSERT_TRUE(
      WaitUntil([&] { return supervisor_->GetState() == CoreState::kIdle; }));
  EXPECT_FALSE(launcher_.last_command()->terminated());
  EXPECT_EQ(launcher_.command_count(), 1u);
}

TEST_F(UpdateTest, TheStagedPathNeedsNoStaging) {
  StartHealthy();
  dir_.WriteFile(Staged(), "build-2");
  ApplyUpdate(dir_.Path(Staged()));
  EXPECT_EQ(dir_.ReadFile(Current()), "build-2");
  EXPECT_EQ(dir_.ReadFile(Previous()), "build-1");
}

#if !defined(_WIN32)
TEST_F(UpdateTest, AFailedSwapRestartsTheOldCommandByItsWatcher) {
  StartHealthy();
  // A fallback name that cannot be replaced makes the swap's backup fail.
  std::filesystem::create_directories(dir_.Path(Previous()) + "/x");
  dir_.WriteFile("incoming.bin", "build-2");
  auto old_command = launcher_.last_command();
  ApplyUpdate(dir_.Path("incoming.bin"));
  ASSERT_TRUE(WaitUntil([&] {
    return log_.HasPrefix(
        "error: [CORE] Atomic swap failed: failed to backup current binary: "
        "rename ");
  }));
  // Not an intentional kill any more: the watcher restarts it at once (it
  // ran for more than 10 seconds).
  ASSERT_TRUE(WaitUntil([&] {
    return clock_.PendingTimers() >= 1 &&
           supervisor_->GetState() == CoreState::kIdle;
  }));
  Pass(seconds(0));
  ASSERT_TRUE(WaitUntil([&] { return launcher_.command_count() == 2; }))
      << log_.Dump();
  EXPECT_TRUE(old_command->terminated());
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Intentional kill detected"));
  EXPECT_EQ(dir_.ReadFile(Current()), "build-1");
  EXPECT_EQ(dir_.ReadFile(Staged()), "build-2");
}
#endif

TEST_F(UpdateTest, DistressStaysWhileAnUpdateReplacesTheCommand) {
  WriteState(R"({"crash_count":4,"distress":true})");
  StartHealthy();
  ASSERT_TRUE(supervisor_->CanClearDistress());
  dir_.WriteFile("incoming.bin", "build-2");
  clock_.BlockUntilWaiters(1);
  BeginUpdate(dir_.Path("incoming.bin"));
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.HasPrefix("info: [CORE] Killing Command PID="); }));
  clock_.BlockUntilWaiters(2);
  clock_.Advance(seconds(2));
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Has("info: [CORE] Binary swap complete"); }));
  // The update pauses before the new build's start with the state IDLE; the
  // last heartbeats came from the build it killed.
  clock_.BlockUntilWaiters(2);
  EXPECT_EQ(supervisor_->GetState(), CoreState::kIdle);
  EXPECT_FALSE(supervisor_->CanClearDistress());
  clock_.Advance(milliseconds(250));
  ASSERT_TRUE(WaitUntil([&] { return launcher_.command_count() == 2; }));
  EXPECT_TRUE(supervisor_->state_manager().Get().Distress);
}

TEST_F(UpdateTest, ANewBuildThatCannotStartIsRolledBackAtOnce) {
  StartHealthy();
  dir_.WriteFile("incoming.bin", "build-2");
  launcher_.FailNextStart(Error::Msg("fork/exec x: Permission denied"));
  ApplyUpdate(dir_.Path("incoming.bin"));
  EXPECT_TRUE(log_.Has(
      "error: [CORE] Failed to spawn Command: fork/exec x: Permission denied"));
  EXPECT_TRUE(log_.Has("warning: [CORE] Rolling back to previous version"));
  EXPECT_EQ(dir_.ReadFile(Current()), "build-1");
  EXPECT_FALSE(dir_.Exists(Previous()));
  EXPECT_EQ(launcher_.command_count(), 2u);
  EXPECT_EQ(supervisor_->command_pid(), launcher_.last_command()->pid());
}

TEST_F(UpdateTest, ABusyAnswerNeverWaitsForASpawnInProgress) {
  probe_limit_ = seconds(60);
  StartHealthy();
  // A restart whose version probe hangs holds the supervisor's lock.
  launcher_.SetProbe({.hang = true});
  const size_t probes = launcher_.probes().size();
  CommandRunsAndExits(seconds(20));
  clock_.Advance(seconds(0));
  ASSERT_TRUE(WaitUntil([&] { return launcher_.probes().size() > probes; }));
  auto probe = launcher_.probes().back();
  CoreState busy;
  ASSERT_TRUE(supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy));
  EXPECT_FALSE(supervisor_->TryBeginUpdate(CoreState::kHandoff, &busy));
  EXPECT_EQ(busy, CoreState::kSwapping);
  EXPECT_TRUE(supervisor_->IsBusy());
  // Both answers came while the probe still held the lock.
  EXPECT_FALSE(probe->exited());
  probe->Exit(0);
  clock_.WaitForTimers();
}

class CoreUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    dir_.WriteFile(CoreBinaryName(), "core-1");
    dir_.WriteFile("core-2.bin", "core-2");
    MakeProgram(dir_.Path("core-2.bin"));
  }

  // A file the system can start: on POSIX one with an execute bit.
  static void MakeProgram(const std::string& path) {
#if !defined(_WIN32)
    std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
#else
    (void)path;
#endif
  }

  // A copy of core-2 on another file system than the base directory, or
  // nothing where there is none to use.
  std::optional<std::string> ForeignCopy() {
#if !defined(_WIN32)
    std::string foreign =
        "/dev/shm/zv-core-" + std::to_string(CurrentProcessId()) + ".bin";
    { std::ofstream(foreign) << "core-2"; }
    MakeProgram(foreign);
    if (std::filesystem::space(foreign).capacity !=
        std::filesystem::space(dir_.path()).capacity) {
      foreign_ = foreign;
      return foreign;
    }
    std::filesystem::remove(foreign);
#endif
    return std::nullopt;
  }
  ~CoreUpdateTest() override {
    if (!foreign_.empty()) std::filesystem::remove(foreign_);
  }
  // Runs a self-update through its two pauses, to its end: refused before
  // the tear-down, failed after it, or the process ended. Each pause is
  // found as the next wait that begins on the clock.
  void CoreUpdate(const std::string& path, const std::string& hash) {
    const size_t failures = CountPrefix("error: [CORE] UPDATE FAILED");
    const size_t tear_downs = CountPrefix("info: [CORE] Stopping IPC server");
    const size_t completions =
        CountPrefix("info: [CORE] UPDATE COMPLETE - Triggering SCM restart");
    auto failed = [&] {
      return CountPrefix("error: [CORE] UPDATE FAILED") > failures;
    };
    CoreState busy;
    ASSERT_TRUE(supervisor_->TryBeginUpdate(CoreState::kHandoff, &busy));
    clock_.BlockUntilWaiters(1);  // the loop, settled after its last pass
    size_t waits = clock_.WaitsBegun();
    supervisor_->LaunchCoreUpdate(path, hash);
    ASSERT_TRUE(WaitUntil([&] {
      return failed() ||
             CountPrefix("info: [CORE] Stopping IPC server") > tear_downs;
    })) << log_.Dump();
    if (failed()) return;  // refused before the tear-down
    clock_.BlockUntilWaitsBegun(waits + 1);
    clock_.Advance(milliseconds(500));
    ASSERT_TRUE(WaitUntil([&] {
      return failed() ||
             CountPrefix(
                 "info: [CORE] UPDATE COMPLETE - Triggering SCM restart") >
                 completions;
    })) << log_.Dump();
    if (failed()) return;
    clock_.BlockUntilWaitsBegun(waits + 2);
    clock_.Advance(milliseconds(100));
    ASSERT_TRUE(WaitUntil([&] { return exit_status_.load() != -1; }));
  }

 private:
  std::string foreign_;
};

TEST_F(CoreUpdateTest, ACheckedBuildReplacesTheCoreAndEndsTheProcess) {
  StartHealthy();
  auto hash = computeFileHash(dir_.Path("core-2.bin"));
  ASSERT_TRUE(hash.ok());
  ASSERT_EQ(hash->size(), 64u);
  dir_.WriteFile(OldCoreBinaryName(), "leftover");
  CoreUpdate(dir_.Path("core-2.bin"), *hash);
  EXPECT_EQ(exit_status_.load(), 1);
  EXPECT_TRUE(log_.Has("info: [CORE] Hash validated: " + *hash));
  EXPECT_TRUE(log_.Has("info: [CORE] Command process terminated"));
  EXPECT_EQ(table_.kill_all_calls(), 1);
  EXPECT_EQ(pipe_->stops_.load(), 1);
  EXPECT_EQ(dir_.ReadFile(CoreBinaryName()), "core-2");
  EXPECT_EQ(dir_.ReadFile(OldCoreBinaryName()), "core-1");
  EXPECT_TRUE(launcher_.last_command()->terminated());
}

TEST_F(CoreUpdateTest, RefusalsBeforeTheTearDownKeepTheCoreWorking) {
  StartHealthy();
  auto hash = computeFileHash(dir_.Path("core-2.bin"));
  std::string upper = *hash;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path, hash;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {dir_.Path("missing.bin"),
       "",
       {"error: [CORE] UPDATE FAILED: New binary not found: " +
        dir_.Path("missing.bin")}},
      {dir_.Path("core-2.bin"),
       upper,
       {"error: [CORE] UPDATE FAILED: Hash mismatch",
        "error: [CORE] Expected: " + upper,
        "error: [CORE] Actual:   " + *hash}},
  };
#if !defined(_WIN32)
  dir_.WriteFile("plain.bin", "core-2");
  cases.push_back({dir_.Path("plain.bin"),
                   "",
                   {"error: [CORE] UPDATE FAILED: Cannot use new binary: " +
                    dir_.Path("plain.bin") + ": not executable"}});
#endif
  // It could only be renamed into place by a copy, which is never made.
  if (std::optional<std::string> foreign = ForeignCopy()) {
    cases.push_back({*foreign,
                     "",
                     {"error: [CORE] UPDATE FAILED: Cannot use new binary: " +
                      *foreign + ": not on the volume of " + dir_.path()}});
  }
  for (const Case& c : cases) {
    CoreUpdate(c.path, c.hash);
    ASSERT_TRUE(
        WaitUntil([&] { return supervisor_->GetState() == CoreState::kIdle; }));
    for (const std::string& line : c.lines) EXPECT_TRUE(log_.Has(line)) << line;
  }
  EXPECT_EQ(exit_status_.load(), -1);
  EXPECT_FALSE(launcher_.last_command()->terminated());
  EXPECT_EQ(pipe_->stops_.load(), 0);
  EXPECT_EQ(dir_.ReadFile(CoreBinaryName()), "core-1");
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Terminating Command process"));
}

TEST_F(CoreUpdateTest, AnEmptyHashSkipsTheCheck) {
  StartHealthy();
  CoreUpdate(dir_.Path("core-2.bin"), "");
  EXPECT_EQ(exit_status_.load(), 1);
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Hash validated"));
}

TEST_F(CoreUpdateTest, AFailureAfterTheTearDownResumesSupervision) {
  StartHealthy();
  auto old_command = launcher_.last_command();
  std::filesystem::remove(dir_.Path(CoreBinaryName()));
  CoreUpdate(dir_.Path("core-2.bin"), "");
  ASSERT_TRUE(WaitUntil([&] {
    return log_.HasPrefix(
        "error: [CORE] UPDATE FAILED: Cannot rename current binary: rename ");
  })) << log_.Dump();
  ASSERT_TRUE(WaitUntil([&] { return launcher_.command_count() == 2; }))
      << log_.Dump();
  // The new Command is started under the supervisor's lock: once
  // command_pid() has it, the start is recorded.
  EXPECT_EQ(supervisor_->command_pid(), launcher_.last_command()->pid());
  EXPECT_TRUE(
      log_.Has("warning: [CORE] Self-update failed - resuming supervision"));
  EXPECT_FALSE(log_.HasPrefix("error: [CORE] Failed to restart IPC server"));
  EXPECT_TRUE(old_command->terminated());
  EXPECT_FALSE(launcher_.last_command()->terminated());
  EXPECT_EQ(pipe_->stops_.load(), 1);
  EXPECT_EQ(exit_status_.load(), -1);
  EXPECT_TRUE(dir_.Exists("core-2.bin"));
}

// The promotion on its own, with a source that only a copy could bring
// into place: the running Core keeps its name.
TEST_F(CoreUpdateTest, AFailedPromotionPutsTheOldCoreBack) {
  std::optional<std::string> foreign = ForeignCopy();
  if (!foreign) GTEST_SKIP() << "no file system apart from the scratch one";
  Error err = PromoteCoreBinary(*foreign, dir_.path(), log_.logger());
  EXPECT_TRUE(err);
  EXPECT_TRUE(log_.HasPrefix(
      "error: [CORE] UPDATE FAILED: Cannot promote new binary: rename "))
      << log_.Dump();
  EXPECT_EQ(dir_.ReadFile(CoreBinaryName()), "core-1");
  EXPECT_FALSE(dir_.Exists(OldCoreBinaryName()));
  EXPECT_FALSE(log_.HasPrefix("error: [CORE] CRITICAL"));
}

}  // namespace
}  // namespace zorvane
