// The Command's update with its grace window and rollback, and the Core's
// self-update, on the manual clock with fake processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/core_update.h"
#include "core/sha256_file.h"
#include "core/update_trust.h"
#include "core/version.h"
#include "platform/service_host.h"
#include "platform/system.h"
#include "tests/support/signed_build.h"
#include "tests/support/supervisor_fixture.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

class UpdateTest : public SupervisorFixture {
 protected:
  // Whether the updates begun below carry the operator's allow_downgrade.
  bool allow_downgrade_ = false;

  // The SHA-256 of `content`, as the record keeps a build's.
  std::string DigestOf(const std::string& content) {
    dir_.WriteFile("digest.tmp", content);
    std::string digest = *computeFileHash(dir_.Path("digest.tmp"));
    std::filesystem::remove(dir_.Path("digest.tmp"));
    return digest;
  }

  // Starts with build-1 and lets its grace window pass.
  void StartHealthy() {
    StartWithCommand();
    pipe_->healthy_ = true;
    Pass(seconds(45));
    ASSERT_EQ(supervisor_->GetState(), CoreState::kIdle) << log_.Dump();
  }

  // Begins an update of the Command as the pipe handler does for an
  // operator: reserved, prepared (recorded and staged) and launched, or the
  // reason it was refused before the reply.
  Error BeginUpdate(const std::string& path) {
    CoreState busy;
    if (!supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy,
                                     /*by_operator=*/true)) {
      return Error::Msg("busy: " + std::string(ToString(busy)));
    }
    if (Error err = supervisor_->PrepareUpdate(UpdateTarget::kCommand, path, "",
                                               allow_downgrade_)) {
      return err;
    }
    supervisor_->LaunchApplyUpdate(path);
    return {};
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
    ASSERT_FALSE(BeginUpdate(path)) << log_.Dump();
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
  // The Command's own update waits for a spawn, as it always has.
  EXPECT_FALSE(supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy,
                                           /*by_operator=*/false));
  EXPECT_EQ(busy, CoreState::kGraceWindow);
  EXPECT_FALSE(launcher_.last_command()->terminated());
}

TEST_F(UpdateTest, AMissingSourceLeavesTheCommandAlone) {
  StartHealthy();
  Error refused = BeginUpdate(dir_.Path("nowhere.bin"));
  EXPECT_TRUE(refused.Is(ErrorKind::kNotFound)) << refused.message();
  EXPECT_TRUE(log_.Has("error: [CORE] Update binary not found: " +
                       dir_.Path("nowhere.bin")))
      << log_.Dump();
  EXPECT_EQ(supervisor_->GetState(), CoreState::kIdle);
  std::optional<UpdateRecord> record = supervisor_->update_ledger().Last();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Outcome, UpdateOutcome::kRefused);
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
  ASSERT_FALSE(BeginUpdate(dir_.Path("incoming.bin")));
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.HasPrefix("info: [CORE] Killing Command PID="); }));
  clock_.BlockUntilWaiters(2);
  clock_.Advance(seconds(2));
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Has("info: [CORE] Binary swap complete"); }));
  // The update pauses before the new build's start, still holding the
  // Core; the last heartbeats came from the build it killed.
  clock_.BlockUntilWaiters(2);
  EXPECT_EQ(supervisor_->GetState(), CoreState::kSwapping);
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
  ASSERT_TRUE(supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy, true));
  EXPECT_FALSE(supervisor_->TryBeginUpdate(CoreState::kHandoff, &busy, true));
  EXPECT_EQ(busy, CoreState::kSwapping);
  EXPECT_TRUE(supervisor_->IsBusy());
  // Both answers came while the probe still held the lock.
  EXPECT_FALSE(probe->exited());
  probe->Exit(0);
  clock_.WaitForTimers();
}

// The update holds the Core from its request to its verdict: a second
// update that comes while the first one's build is still being probed, with
// the state once IDLE in that gap, would replace the first one's fallback,
// the last build that passed a grace window.
TEST_F(UpdateTest, ASecondUpdateDuringTheFirstOnesSpawnIsBusy) {
  probe_limit_ = seconds(60);
  StartHealthy();
  dir_.WriteFile("incoming.bin", "build-2");
  dir_.WriteFile("second.bin", "build-3");
  clock_.BlockUntilWaiters(1);
  ASSERT_FALSE(BeginUpdate(dir_.Path("incoming.bin")));
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.HasPrefix("info: [CORE] Killing Command PID="); }));
  clock_.BlockUntilWaiters(2);
  clock_.Advance(seconds(2));
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Has("info: [CORE] Binary swap complete"); }));
  launcher_.SetProbe({.hang = true});
  const size_t probes = launcher_.probes().size();
  clock_.BlockUntilWaiters(2);
  clock_.Advance(milliseconds(250));
  ASSERT_TRUE(WaitUntil([&] { return launcher_.probes().size() > probes; }));

  CoreState busy;
  for (bool by_operator : {false, true}) {
    EXPECT_FALSE(
        supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy, by_operator));
    EXPECT_EQ(busy, CoreState::kSwapping);
  }
  launcher_.probes().back()->Exit(0);
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Has("info: [CORE] Scheduling post-upgrade enforcement in 30s");
  }));
  EXPECT_EQ(supervisor_->GetState(), CoreState::kGraceWindow);
  EXPECT_EQ(dir_.ReadFile(Previous()), "build-1");
  EXPECT_EQ(dir_.ReadFile("second.bin"), "build-3");
  EXPECT_FALSE(supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy, true));
}

// Every update has a record with one outcome, and only updates are told to
// the event log as kept or rolled back: a start's first window is not one.
TEST_F(UpdateTest, EachUpdateEndsWithItsRecordedVerdict) {
  StartHealthy();
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Update kept"));
  EXPECT_FALSE(supervisor_->update_ledger().Last());

  dir_.WriteFile("incoming.bin", "build-2");
  ApplyUpdate(dir_.Path("incoming.bin"));
  std::optional<UpdateRecord> record = supervisor_->update_ledger().Last();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Outcome, UpdateOutcome::kPending);
  EXPECT_EQ(record->Stage, UpdateStage::kInstalled);
  EXPECT_EQ(record->Path, dir_.Path("incoming.bin"));
  EXPECT_EQ(record->Sha256, *computeFileHash(dir_.Path(Current())));
  supervisor_->SetCommandVersion("2.0.0");
  Pass(seconds(45));
  record = supervisor_->update_ledger().Last();
  EXPECT_EQ(record->Outcome, UpdateOutcome::kKept);
  EXPECT_EQ(record->ToVersion, "2.0.0");
  EXPECT_NE(record->Ended, "");
  EXPECT_TRUE(
      log_.Has("info: [CORE] Update kept: command 1.0.0 → 2.0.0 "
               "(update 1)"))
      << log_.Dump();

  dir_.WriteFile("incoming.bin", "build-3");
  ApplyUpdate(dir_.Path("incoming.bin"));
  pipe_->healthy_ = false;
  Pass(seconds(45));
  record = supervisor_->update_ledger().Last();
  EXPECT_EQ(record->Id, 2);
  EXPECT_EQ(record->Outcome, UpdateOutcome::kRolledBack);
  EXPECT_EQ(record->Reason, "no heartbeat");
  EXPECT_EQ(dir_.ReadFile(Current()), "build-2");
  // The rollback's build gets a window of its own, which is no update's.
  pipe_->healthy_ = true;
  Pass(seconds(45));
  EXPECT_EQ(CountPrefix("info: [CORE] Update kept"), 1u);
  EXPECT_EQ(CountPrefix("warning: [CORE] Update rolled back"), 1u);
  // Both outlive the Core.
  UpdateLedger reread(dir_.path(), clock_, log_.logger());
  ASSERT_FALSE(reread.Load());
  EXPECT_EQ(reread.All(), supervisor_->update_ledger().All());
}

// A build that failed its window with nothing to roll back to leaves the
// Core in GRACE_WINDOW, where the Command's own updates wait; an operator's
// update of another build is taken, and repairs the machine.
TEST_F(UpdateTest, AnOperatorsUpdateRepairsACommandThatFailedWithNoFallback) {
  StartWithCommand();
  Pass(seconds(45));
  ASSERT_EQ(supervisor_->GetState(), CoreState::kGraceWindow);
  CoreState busy;
  EXPECT_FALSE(supervisor_->TryBeginUpdate(CoreState::kSwapping, &busy,
                                           /*by_operator=*/false));
  dir_.WriteFile("fixed.bin", "build-2");
  ApplyUpdate(dir_.Path("fixed.bin"));
  pipe_->healthy_ = true;
  Pass(seconds(45));
  EXPECT_EQ(supervisor_->GetState(), CoreState::kIdle);
  EXPECT_EQ(dir_.ReadFile(Current()), "build-2");
  EXPECT_FALSE(dir_.Exists(Previous()));
  EXPECT_EQ(supervisor_->update_ledger().Last()->Outcome, UpdateOutcome::kKept);
}

// What a Core that ended left of an update is carried on or closed at the
// next start, never left silent.
TEST_F(UpdateTest, AnAcknowledgedUpdateOutlivesTheCore) {
  struct Case {
    std::string name;
    bool staged;       // the build still lies under the staged name
    std::string hash;  // the recorded hash of the staged build
    std::string expect_current;
    UpdateOutcome expect;
  };
  const std::string hash2 = DigestOf("build-2");
  const Case cases[] = {
      // Acknowledged and staged, not yet installed: it goes in now.
      {"staged", true, hash2, "build-2", UpdateOutcome::kKept},
      // Installed before the Core ended: its window decides.
      {"installed", false, hash2, "build-2", UpdateOutcome::kKept},
      // Never staged: nothing to carry on.
      {"lost", false, "", "build-1", UpdateOutcome::kInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor_.reset();
    for (const std::string& name : {Current(), Previous(), Staged()}) {
      std::filesystem::remove(dir_.Path(name));
    }
    if (c.staged) {
      dir_.WriteFile(Current(), "build-1");
      dir_.WriteFile(Staged(), "build-2");
    } else {
      dir_.WriteFile(Current(), c.expect_current);
      if (c.expect_current == "build-2") dir_.WriteFile(Previous(), "build-1");
    }
    dir_.WriteFile("core-updates.json",
                   R"({"updates":[{"id":7,"kind":"command","path":"/in",)"
                   R"("sha256":")" +
                       c.hash + R"(","outcome":"pending"}]})");
    MakeSupervisor();
    ASSERT_FALSE(supervisor_->Start()) << log_.Dump();
    EXPECT_EQ(dir_.ReadFile(Current()), c.expect_current);
    pipe_->healthy_ = true;
    Pass(seconds(45));
    std::optional<UpdateRecord> record = supervisor_->update_ledger().Last();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Id, 7);
    EXPECT_EQ(record->Outcome, c.expect) << log_.Dump();
    EXPECT_EQ(supervisor_->GetState(), CoreState::kIdle);
  }
  EXPECT_TRUE(log_.HasPrefix("warning: [CORE] Completing update 7 from /in"));
  EXPECT_TRUE(log_.HasPrefix("warning: [CORE] Update interrupted: command"));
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
    const std::string completed =
        "info: " + std::string(ServiceManagerWords().restart_trigger);
    const size_t completions = CountPrefix(completed);
    auto failed = [&] {
      return CountPrefix("error: [CORE] UPDATE FAILED") > failures;
    };
    CoreState busy;
    ASSERT_TRUE(supervisor_->TryBeginUpdate(CoreState::kHandoff, &busy, true));
    clock_.BlockUntilWaiters(1);  // the loop, settled after its last pass
    size_t waits = clock_.WaitsBegun();
    refusal_ = supervisor_->PrepareUpdate(UpdateTarget::kCore, path, hash,
                                          allow_downgrade_);
    if (refusal_) return;  // refused before the reply
    supervisor_->LaunchCoreUpdate(path, hash);
    ASSERT_TRUE(WaitUntil([&] {
      return failed() ||
             CountPrefix("info: [CORE] Stopping IPC server") > tear_downs;
    })) << log_.Dump();
    if (failed()) return;  // refused before the tear-down
    clock_.BlockUntilWaitsBegun(waits + 1);
    clock_.Advance(milliseconds(500));
    ASSERT_TRUE(WaitUntil([&] {
      return failed() || CountPrefix(completed) > completions;
    })) << log_.Dump();
    if (failed()) return;
    clock_.BlockUntilWaitsBegun(waits + 2);
    clock_.Advance(milliseconds(100));
    ASSERT_TRUE(WaitUntil([&] { return exit_status_.load() != -1; }));
  }

 protected:
  // Why the last CoreUpdate was refused before its reply.
  Error refusal_;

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

// Everything that can be found wrong with a Core build is found before the
// reply, and refused with its reason: a build that does not run would leave
// the machine with no Core at all once the old one has ended.
TEST_F(CoreUpdateTest, RefusalsBeforeTheReplyKeepTheCoreWorking) {
  StartHealthy();
  auto hash = computeFileHash(dir_.Path("core-2.bin"));
  std::string upper = *hash;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // How the new build answers its version probe.
  enum class Probe { kVersion, kCannotStart, kNoVersion };
  struct Case {
    std::string name, path, hash;
    Probe probe;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"missing",
       dir_.Path("missing.bin"),
       "",
       Probe::kVersion,
       {"error: [CORE] UPDATE FAILED: New binary not found: " +
        dir_.Path("missing.bin")}},
      {"hash",
       dir_.Path("core-2.bin"),
       upper,
       Probe::kVersion,
       {"error: [CORE] UPDATE FAILED: Hash mismatch",
        "error: [CORE] Expected: " + upper,
        "error: [CORE] Actual:   " + *hash}},
      {"cannot start",
       dir_.Path("core-2.bin"),
       "",
       Probe::kCannotStart,
       {"error: [CORE] UPDATE FAILED: New binary does not run or prints no "
        "version"}},
      {"no version",
       dir_.Path("core-2.bin"),
       "",
       Probe::kNoVersion,
       {"error: [CORE] UPDATE FAILED: New binary does not run or prints no "
        "version"}},
  };
#if !defined(_WIN32)
  const std::string link = dir_.Path("core-link.bin");
  std::filesystem::create_symlink(dir_.Path("core-2.bin"), link);
  cases.push_back({"link",
                   link,
                   "",
                   Probe::kVersion,
                   {"error: [CORE] UPDATE FAILED: Cannot stage new binary: "
                    "update binary " +
                    link + " is a symbolic link"}});
#endif
  // It could only be renamed into place by a copy, which is never made.
  if (std::optional<std::string> foreign = ForeignCopy()) {
    cases.push_back({"another volume",
                     *foreign,
                     "",
                     Probe::kVersion,
                     {"error: [CORE] UPDATE FAILED: Cannot stage new binary: "
                      "rename " +
                      *foreign + " "}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeBehaviour probe;
    if (c.probe == Probe::kCannotStart) probe.fail_start = true;
    if (c.probe == Probe::kNoVersion) {
      probe.output = "Segmentation fault\n";
      probe.exit_code = 139;
    }
    launcher_.SetProbe(probe);
    CoreUpdate(c.path, c.hash);
    EXPECT_TRUE(refusal_) << log_.Dump();
    EXPECT_EQ(supervisor_->GetState(), CoreState::kIdle);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(log_.HasPrefix(line)) << line << "\n" << log_.Dump();
    }
    std::optional<UpdateRecord> record = supervisor_->update_ledger().Last();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Kind, UpdateKind::kCore);
    EXPECT_EQ(record->Outcome, UpdateOutcome::kRefused);
    EXPECT_EQ(record->Reason, refusal_.message());
    // The refused build is back where the request found it.
    EXPECT_FALSE(dir_.Exists(StagedCoreBinaryName()));
  }
  launcher_.SetProbe({});
  EXPECT_TRUE(dir_.Exists("core-2.bin"));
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
  // The build is handed back, and the update says why it was not made.
  EXPECT_TRUE(dir_.Exists("core-2.bin"));
  std::optional<UpdateRecord> record = supervisor_->update_ledger().Last();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Outcome, UpdateOutcome::kRefused);
  EXPECT_EQ(supervisor_->GetState(), CoreState::kGraceWindow);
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

// gcc 12 at -O3 takes the clean-up of the tables below for a read of an
// uninitialized string (-Wmaybe-uninitialized), which it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// A request for a signed update: which keys the base directory holds, what
// lies beside the build as its signature, and the version the build tells.
struct SignedRequest {
  std::string name{};
  std::vector<std::string> keys{};
  std::string signature{};  // its bytes; "" for none
  bool change_build = false;
  std::string version = "99.0.0";
  bool allow_downgrade = false;
  bool others_may_write = false;  // the key directory is open to everyone
  std::string refusal{};          // the reply's beginning; "" when taken
};

std::string SignatureBy(const std::string& key) {
  return SignedBuild::Fixture("build." + key + ".sig");
}

// Every way a signed update is refused before anything moves.
std::vector<SignedRequest> RefusedSignedRequests() {
  const std::string by_a = SignatureBy("a");
  std::vector<SignedRequest> cases = {
      {"unsigned", {"a"}, "", false, "99.0.0", false, false, "no signature: "},
      {"another key",
       {"a"},
       SignatureBy("other"),
       false,
       "99.0.0",
       false,
       false,
       "no key matches: "},
      {"truncated signature",
       {"a"},
       by_a.substr(0, by_a.size() - 5),
       false,
       "99.0.0",
       false,
       false,
       "bad signature: "},
      {"DER garbage",
       {"a"},
       "\x30\x06\x02\x01\x01\x02\x81\x01",
       false,
       "99.0.0",
       false,
       false,
       "bad signature: "},
      {"changed after signing",
       {"a"},
       by_a,
       true,
       "99.0.0",
       false,
       false,
       "no key matches: "},
      {"older build",
       {"a", "b"},
       by_a,
       false,
       "0.0.1",
       false,
       false,
       "downgrade: 0.0.1 is older than the running "},
  };
#if !defined(_WIN32)
  // Windows' rule on who may change the keys is checked on its ACLs, apart.
  cases.push_back({"key directory open to others",
                   {"a"},
                   by_a,
                   false,
                   "99.0.0",
                   false,
                   true,
                   "unsafe key directory: "});
#endif
  return cases;
}

// A signed-update test: the keys in the base directory and the signed
// build under `name`, its signature beside it.
class SignedUpdateTest : public CoreUpdateTest {
 protected:
  void Arrange(const SignedRequest& c, const std::string& name) {
    std::filesystem::remove_all(dir_.Path("update-keys"));
    MakeDirs(dir_.Path("update-keys")).Ignore();
    for (const std::string& key : c.keys) {
      dir_.WriteFile("update-keys/" + key + ".pem",
                     SignedBuild::Fixture(key + ".pem"));
    }
#if !defined(_WIN32)
    std::filesystem::permissions(dir_.Path("update-keys"),
                                 c.others_may_write
                                     ? std::filesystem::perms::all
                                     : std::filesystem::perms::owner_all);
#endif
    dir_.WriteFile(name,
                   SignedBuild::Fixture("build") + (c.change_build ? "!" : ""));
    MakeProgram(dir_.Path(name));
    std::filesystem::remove(dir_.Path(name + ".sig"));
    if (!c.signature.empty()) dir_.WriteFile(name + ".sig", c.signature);
    allow_downgrade_ = c.allow_downgrade;
    launcher_.SetProbe({"Zorvane Command " + c.version + "\n", 0});
  }

  // What every refusal leaves: the build and its signature where they were,
  // nothing staged, the running Command alone, the record refused with the
  // reply's reason.
  void ExpectRefused(const SignedRequest& c, const Error& refusal,
                     const std::string& name, const std::string& staged) {
    ASSERT_TRUE(refusal) << log_.Dump();
    EXPECT_TRUE(refusal.message().starts_with(c.refusal)) << refusal.message();
    EXPECT_THAT(refusal.message(), Not(HasSubstr(dir_.Path(staged))));
    EXPECT_EQ(dir_.ReadFile(name),
              SignedBuild::Fixture("build") + (c.change_build ? "!" : ""));
    EXPECT_EQ(dir_.Exists(name + ".sig"), !c.signature.empty());
    EXPECT_FALSE(dir_.Exists(staged));
    EXPECT_FALSE(dir_.Exists(staged + ".sig"));
    EXPECT_EQ(supervisor_->GetState(), CoreState::kIdle);
    EXPECT_FALSE(launcher_.last_command()->terminated());
    std::optional<UpdateRecord> record = supervisor_->update_ledger().Last();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Outcome, UpdateOutcome::kRefused);
    EXPECT_EQ(record->Reason, refusal.message());
  }
};

TEST_F(SignedUpdateTest, ACommandBuildMustBeSignedAndNoOlder) {
  launcher_.SetProbe({"Zorvane Command 2.0.0\n", 0});
  StartHealthy();
  for (const SignedRequest& c : RefusedSignedRequests()) {
    SCOPED_TRACE(c.name);
    Arrange(c, "incoming.bin");
    ExpectRefused(c, BeginUpdate(dir_.Path("incoming.bin")), "incoming.bin",
                  Staged());
  }
  EXPECT_TRUE(log_.Has("warning: [CORE] Downgrade from 2.0.0 to 0.0.1 refused"))
      << log_.Dump();
  EXPECT_EQ(launcher_.command_count(), 1u);

  // Taken: signed by the second key of a rotation, and older with the
  // operator's leave. The signature goes with the build, and no further.
  const SignedRequest taken[] = {
      {"second key", {"a", "b"}, SignatureBy("b"), false, "3.0.0"},
      {"older, allowed", {"a"}, SignatureBy("a"), false, "1.5.0", true},
  };
  for (const SignedRequest& c : taken) {
    SCOPED_TRACE(c.name);
    Arrange(c, "incoming.bin");
    ApplyUpdate(dir_.Path("incoming.bin"));
    EXPECT_EQ(dir_.ReadFile(Current()), SignedBuild::Fixture("build"));
    EXPECT_FALSE(dir_.Exists("incoming.bin.sig"));
    EXPECT_FALSE(dir_.Exists(Staged() + ".sig"));
    EXPECT_TRUE(
        log_.Has("info: [CORE] Update signed by " +
                 JoinPath(dir_.Path("update-keys"), c.keys.back() + ".pem")))
        << log_.Dump();
    Pass(seconds(45));
    ASSERT_EQ(supervisor_->update_ledger().Last()->Outcome,
              UpdateOutcome::kKept)
        << log_.Dump();
  }
  EXPECT_TRUE(log_.Has(
      "warning: [CORE] Downgrade from 3.0.0 to 1.5.0 allowed by the operator"))
      << log_.Dump();
}

TEST_F(SignedUpdateTest, ACoreBuildMustBeSignedAndNoOlder) {
  StartHealthy();
  for (const SignedRequest& c : RefusedSignedRequests()) {
    SCOPED_TRACE(c.name);
    Arrange(c, "core-new.bin");
    CoreUpdate(dir_.Path("core-new.bin"), "");
    ExpectRefused(c, refusal_, "core-new.bin", StagedCoreBinaryName());
  }
  EXPECT_TRUE(log_.Has("warning: [CORE] Downgrade from " +
                       std::string(kVersion) + " to 0.0.1 refused"))
      << log_.Dump();
  EXPECT_EQ(exit_status_.load(), -1);
  EXPECT_EQ(pipe_->stops_.load(), 0);

  // Taken: signed by the second key, and older with the operator's leave.
  const SignedRequest taken = {"second key, older, allowed",
                               {"a", "b"},
                               SignatureBy("b"),
                               false,
                               "0.0.1",
                               true};
  Arrange(taken, "core-new.bin");
  CoreUpdate(dir_.Path("core-new.bin"), "");
  EXPECT_FALSE(refusal_) << refusal_.message();
  EXPECT_EQ(exit_status_.load(), 1);
  EXPECT_EQ(dir_.ReadFile(CoreBinaryName()), SignedBuild::Fixture("build"));
  EXPECT_FALSE(dir_.Exists("core-new.bin.sig"));
  EXPECT_FALSE(dir_.Exists(StagedCoreBinaryName() + ".sig"));
  EXPECT_TRUE(log_.Has("warning: [CORE] Downgrade from " +
                       std::string(kVersion) +
                       " to 0.0.1 allowed by the operator"))
      << log_.Dump();
}

// Without update keys nothing is asked of a build: no signature, and an
// older build is taken as before.
TEST_F(SignedUpdateTest, WithoutKeysAnUnsignedOlderBuildIsTaken) {
  launcher_.SetProbe({"Zorvane Command 2.0.0\n", 0});
  StartHealthy();
  dir_.WriteFile("incoming.bin", "build-2");
  launcher_.SetProbe({"Zorvane Command 1.0.0\n", 0});
  ApplyUpdate(dir_.Path("incoming.bin"));
  EXPECT_EQ(dir_.ReadFile(Current()), "build-2");
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Update signed by"));
  EXPECT_FALSE(log_.HasPrefix("warning: [CORE] Downgrade"));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace zorvane
