/*
 * Runs a Supervisor in a scratch directory with a manual clock, a fake launcher and a fake process
 * table, and judges it by its log lines and by what is left on disk. The first test checks start
 * and stop; the others follow the background clean-up that deletes an old binary. That clean-up
 * sleeps on the manual clock, so a test waits for a failed attempt, advances the time, and then
 * destroys the supervisor to join the clean-up before the final checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/supervisor.h"
#include "tests/support/fake_processes.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace zorvane {
namespace {

using std::chrono::seconds;

class SupervisorFrameTest : public ::testing::Test {
 protected:
  std::string OldCore() const { return dir_.Path(OldCoreBinaryName()); }
  // A directory under the old binary's name cannot be deleted as a file: it
  // stands in for an executable that its process still holds.
  void LockOldCore() const {
    std::filesystem::create_directory(OldCore());
    // The child entry matters, because std::filesystem::remove deletes an empty directory.
    std::filesystem::create_directory(OldCore() + "/held");
  }
  void UnlockOldCore() const { std::filesystem::remove_all(OldCore()); }

  SupervisorEnvironment Env() {
    SupervisorEnvironment env;
    env.clock = &clock_;
    env.launcher = &launcher_;
    env.process_table = &table_;
    // FAIL returns from this lambda only, so the test body runs on but is marked as failed.
    env.exit_process = [](int) { FAIL() << "the process would end"; };
    return env;
  }

  // Waits until the clean-up has failed `attempt` and sleeps before the next
  // one; `other_waiters` threads (the supervisor's loop) wait on the clock
  // as well.
  void AwaitRetry(int attempt, size_t other_waiters) {
    ASSERT_TRUE(WaitUntil([&] {
      return log_.HasPrefix("debug: [CORE] Cleanup attempt " +
                            std::to_string(attempt) + " failed");
    })) << log_.Dump();
    // The log line comes before the sleep, so it alone does not prove that the thread is waiting.
    // If the clock moved before the sleep began, the pause would count from the later time and the
    // retry would come late.
    clock_.BlockUntilWaiters(other_waiters + 1);
  }

  ScratchDir dir_;
  ManualClock clock_;
  FakeLauncher launcher_;
  FakeProcessTable table_{&launcher_};
  LogCapture log_;
  // Declared last because Env() takes the addresses of members above, and because it is then
  // destroyed first, while the clock and the log its clean-up uses still exist.
  std::unique_ptr<Supervisor> supervisor_ =
      std::make_unique<Supervisor>(log_.logger(), dir_.path(), Env());
};

TEST_F(SupervisorFrameTest, StartAndStopLogTheirMilestones) {
  ASSERT_FALSE(supervisor_->Start());
  EXPECT_EQ(supervisor_->GetState(), CoreState::kIdle);
  EXPECT_FALSE(supervisor_->IsBusy());
  supervisor_->Stop();
  std::vector<std::string> m = log_.Messages();
  // Three banner lines, the initialized line and the two stop lines make six. The check also keeps
  // the indexes below in range.
  ASSERT_GE(m.size(), 6u);
  EXPECT_EQ(m[0], "info: [CORE] ========================================");
  EXPECT_EQ(m[1], "info: [CORE] Supervisor starting - EPOCH MODEL");
  EXPECT_EQ(m[2], m[0]);
  EXPECT_TRUE(
      log_.HasPrefix("info: [CORE] Supervisor fully initialized (epoch="));
  EXPECT_EQ(m[m.size() - 2], "info: [CORE] Supervisor stopping");
  EXPECT_EQ(m.back(), "info: [CORE] Supervisor stopped");
  EXPECT_FALSE(log_.HasPrefix("info: [CORE] Detected old binary"));
}

TEST_F(SupervisorFrameTest, DeletesOldCoreBinaryAtOnce) {
  dir_.WriteFile(OldCoreBinaryName(), "old build");
  ASSERT_FALSE(supervisor_->Start());
  supervisor_.reset();  // joins the clean-up
  EXPECT_FALSE(dir_.Exists(OldCoreBinaryName()));
  EXPECT_TRUE(log_.Has(
      "info: [CORE] Detected old binary from previous update, cleaning up..."));
  EXPECT_TRUE(log_.Has("info: [CORE] Old binary cleaned up successfully"));
}

// Attempts fall at 0 s, 1 s and 6 s of manual time. The first two meet the locked directory; the
// third finds a plain file and deletes it, so no third failure is logged.
TEST_F(SupervisorFrameTest, RetriesALockedOldBinaryOnSchedule) {
  LockOldCore();
  ASSERT_FALSE(supervisor_->Start());
  AwaitRetry(1, 1);  // waits 1 s; the supervision loop waits too
  clock_.Advance(seconds(1));
  AwaitRetry(2, 1);  // waits 5 s
  UnlockOldCore();
  dir_.WriteFile(OldCoreBinaryName(), "released");
  clock_.Advance(seconds(4));
  EXPECT_TRUE(dir_.Exists(OldCoreBinaryName()));  // not yet: 5 s not over
  clock_.Advance(seconds(1));
  supervisor_.reset();
  EXPECT_FALSE(dir_.Exists(OldCoreBinaryName()));
  EXPECT_TRUE(log_.HasPrefix(
      "debug: [CORE] Cleanup attempt 1 failed, retrying: remove "));
  EXPECT_TRUE(log_.HasPrefix(
      "debug: [CORE] Cleanup attempt 2 failed, retrying: remove "));
  EXPECT_FALSE(log_.HasPrefix("debug: [CORE] Cleanup attempt 3"));
  EXPECT_TRUE(log_.Has("info: [CORE] Old binary cleaned up successfully"));
}

TEST_F(SupervisorFrameTest, GivesUpAfterFourAttempts) {
  LockOldCore();
  ASSERT_FALSE(supervisor_->Start());
  supervisor_->Stop();  // the clean-up does not watch the shutdown signal
  for (int attempt = 1; attempt <= 3; ++attempt) {
    AwaitRetry(attempt, 0);
    // Ten seconds outlast the 1 s and 5 s pauses. The advance after the third failure releases the
    // fourth attempt, whose failure is the warning checked below.
    clock_.Advance(seconds(10));
  }
  supervisor_.reset();
  EXPECT_TRUE(
      log_.HasPrefix("debug: [CORE] Cleanup attempt 3 failed, retrying: "));
  EXPECT_TRUE(
      log_.HasPrefix("warning: [CORE] Failed to clean up old binary after "
                     "retries (non-fatal): remove "));
  EXPECT_FALSE(log_.Has("info: [CORE] Old binary cleaned up successfully"));
}

// Attempt 2 finds nothing to delete and ends the clean-up, which counts as neither success nor
// failure.
TEST_F(SupervisorFrameTest, EndsSilentlyWhenSomeoneElseRemovedIt) {
  LockOldCore();
  ASSERT_FALSE(supervisor_->Start());
  AwaitRetry(1, 1);
  UnlockOldCore();
  clock_.Advance(seconds(1));
  supervisor_.reset();
  EXPECT_TRUE(log_.HasPrefix("debug: [CORE] Cleanup attempt 1 failed"));
  EXPECT_FALSE(log_.HasPrefix("debug: [CORE] Cleanup attempt 2"));
  EXPECT_FALSE(log_.Has("info: [CORE] Old binary cleaned up successfully"));
  EXPECT_FALSE(log_.HasPrefix("warning:"));
}

}  // namespace
}  // namespace zorvane
