// The Command's update with its grace window and rollback, and the Core's
// self-update, on the manual clock with fake processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/system.h"

#include "core/sha256_file.h"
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

  // Begins an update as the pipe handler does and walks it through its two
  // pauses. `waiters` threads (the two loops) wait on the clock meanwhile.
  void ApplyUpdate(const std::string& path, size_t waiters = 2) {
    CoreState busy;
    ASSERT_TRUE(supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy));
    size_t before = launcher_.command_count();
    supervisor_->LaunchApplyUpdate(path);
    if (!WaitUntil(
            [&] { return log_.HasPrefix("info: [CORE] Killing Command PID="); },
            milliseconds(2000))) {
      return;  // the update stopped before the kill
    }
    clock_.BlockUntilWaiters(waiters + 1);
    clock_.Advance(seconds(2));
    if (!WaitUntil([&] {
          return log_.Has("info: [CORE] Binary swap complete") ||
                 log_.HasPrefix("error: [CORE] Atomic swap failed");
        })) {
      return;
    }
    if (log_.Has("info: [CORE] Binary swap complete")) {
      clock_.BlockUntilWaiters(waiters + 1);
      clock_.Advance(milliseconds(250));
      ASSERT_TRUE(WaitUntil([&] { return launcher_.command_count() > before; }))
          << log_.Dump();
    }
    // The update holds the supervisor's lock to its end: once the state can
    // be read, its timers are armed.
    supervisor_->GetState();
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
  ApplyUpdate(dir_.Path("nowhere.bin"));
  ASSERT_TRUE(
      WaitUntil([&] { return supervisor_->GetState() == CoreState::kIdle; }));
  EXPECT_TRUE(log_.Has("error: [CORE] Update binary not found: " +
                       dir_.Path("nowhere.bin")));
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

class CoreUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    dir_.WriteFile(CoreBinaryName(), "core-1");
    dir_.WriteFile("core-2.bin", "core-2");
  }
  // Runs a self-update through its two pauses. The loops end at the
  // tear-down, so each pause is found as the next wait that begins.
  void CoreUpdate(const std::string& path, const std::string& hash) {
    CoreState busy;
    ASSERT_TRUE(supervisor_->TryBeginUpdate(CoreState::kHandoff, &busy));
    clock_.BlockUntilWaiters(2);  // the loops, settled after the last tick
    size_t waits = clock_.WaitsBegun();
    supervisor_->LaunchCoreUpdate(path, hash);
    if (!WaitUntil([&] { return log_.Has("info: [CORE] Stopping IPC server"); },
                   milliseconds(1000))) {
      return;  // refused before the tear-down
    }
    clock_.BlockUntilWaitsBegun(waits + 1);
    clock_.Advance(milliseconds(500));
    if (WaitUntil(
            [&] {
              return log_.Has(
                  "info: [CORE] UPDATE COMPLETE - Triggering SCM restart");
            },
            milliseconds(1000))) {
      clock_.BlockUntilWaitsBegun(waits + 2);
      clock_.Advance(milliseconds(100));
      ASSERT_TRUE(WaitUntil([&] { return exit_status_.load() != -1; }));
    }
  }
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
  } cases[] = {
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

TEST_F(CoreUpdateTest, AMissingCoreExecutableFailsAfterTheTearDown) {
  StartHealthy();
  std::filesystem::remove(dir_.Path(CoreBinaryName()));
  CoreUpdate(dir_.Path("core-2.bin"), "");
  ASSERT_TRUE(WaitUntil([&] {
    return log_.HasPrefix(
        "error: [CORE] UPDATE FAILED: Cannot rename current binary: rename ");
  }));
  ASSERT_TRUE(
      WaitUntil([&] { return supervisor_->GetState() == CoreState::kIdle; }));
  EXPECT_EQ(exit_status_.load(), -1);
  // The tear-down cannot be undone: no Command, no pipe.
  EXPECT_TRUE(launcher_.last_command()->terminated());
  EXPECT_EQ(pipe_->stops_.load(), 1);
  EXPECT_TRUE(dir_.Exists("core-2.bin"));
}

#if !defined(_WIN32)
TEST_F(CoreUpdateTest, AFailedPromotionPutsTheOldCoreBack) {
  // A source on another file system: the promotion is a rename, never a
  // copy, so it fails there.
  std::string foreign =
      "/dev/shm/zv-core-" + std::to_string(CurrentProcessId()) + ".bin";
  { std::ofstream(foreign) << "core-2"; }
  if (std::filesystem::space(foreign).capacity ==
      std::filesystem::space(dir_.path()).capacity) {
    std::filesystem::remove(foreign);
    GTEST_SKIP() << "/dev/shm is on the scratch directory's file system";
  }
  StartHealthy();
  CoreUpdate(foreign, "");
  ASSERT_TRUE(WaitUntil([&] {
    return log_.HasPrefix(
        "error: [CORE] UPDATE FAILED: Cannot promote new binary: rename ");
  })) << log_.Dump();
  ASSERT_TRUE(
      WaitUntil([&] { return supervisor_->GetState() == CoreState::kIdle; }));
  EXPECT_EQ(dir_.ReadFile(CoreBinaryName()), "core-1");
  EXPECT_FALSE(dir_.Exists(OldCoreBinaryName()));
  EXPECT_FALSE(log_.HasPrefix("error: [CORE] CRITICAL"));
  EXPECT_EQ(exit_status_.load(), -1);
  std::filesystem::remove(foreign);
}
#endif

}  // namespace
}  // namespace zorvane
