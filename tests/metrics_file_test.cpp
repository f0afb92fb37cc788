// The metrics file: written atomically and only when its text changes, by a
// writer that follows signalled changes; and the Core's own file, which
// follows its state, its Command and its update history.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/metrics/metrics_file.h"
#include "core/supervision/update_record.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/supervisor_fixture.h"
#include "tests/support/wait_until.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace zorvane {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A snapshot source the test changes.
class Source {
 public:
  MetricsSnapshot Take() {
    MutexLock lock(mu_);
    return snapshot_;
  }
  void SetEpoch(int64_t epoch) {
    MutexLock lock(mu_);
    snapshot_.epoch = epoch;
  }

 private:
  Mutex mu_;
  MetricsSnapshot snapshot_ GUARDED_BY(mu_);
};

class MetricsFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Path(kMetricsFileName); }
  std::string Text() const { return dir_.ReadFile(kMetricsFileName); }

  ScratchDir dir_;
  LogCapture log_;
  Source source_;
  MetricsFile file_{Path(), [this] { return source_.Take(); }, log_.logger()};
};

TEST_F(MetricsFileTest, WritesTheSnapshotsTextAndNoTemporaryFile) {
  source_.SetEpoch(41);
  ASSERT_FALSE(file_.WriteNow());
  EXPECT_THAT(Text(), HasSubstr("\nzorvane_core_epoch 41\n"));
  EXPECT_EQ(Text(), FormatPrometheusFile(source_.Take()));
  EXPECT_FALSE(dir_.Exists(std::string(kMetricsFileName) + ".tmp"));
}

TEST_F(MetricsFileTest, ReplacesTheFileOnlyWhenTheTextChanges) {
  ASSERT_FALSE(file_.WriteNow());
  // Anything that rewrote the file would put the snapshot's text back.
  dir_.WriteFile(kMetricsFileName, "left alone\n");
  ASSERT_FALSE(file_.WriteNow());
  EXPECT_EQ(Text(), "left alone\n");

  source_.SetEpoch(2);
  ASSERT_FALSE(file_.WriteNow());
  EXPECT_THAT(Text(), HasSubstr("\nzorvane_core_epoch 2\n"));
}

#if !defined(_WIN32)
TEST_F(MetricsFileTest, OthersMayReadTheFile) {
  const mode_t old = umask(022);
  Error err = file_.WriteNow();
  umask(old);
  ASSERT_FALSE(err);
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}
#endif

TEST_F(MetricsFileTest, AFailedWriteIsReportedOnceAndTriedAgain) {
  const std::string gone = dir_.Path("gone");
  MetricsFile file(
      JoinPath(gone, kMetricsFileName), [this] { return source_.Take(); },
      log_.logger());
  EXPECT_TRUE(file.WriteNow());
  EXPECT_TRUE(file.WriteNow());
  int warnings = 0;
  for (const std::string& m : log_.Messages()) {
    warnings +=
        m.rfind("warning: [CORE] Cannot write the metrics file: ", 0) == 0;
  }
  EXPECT_EQ(warnings, 1) << log_.Dump();

  // The same text, once it could be written, is written.
  std::filesystem::create_directory(gone);
  ASSERT_FALSE(file.WriteNow());
  EXPECT_TRUE(std::filesystem::exists(JoinPath(gone, kMetricsFileName)));
}

TEST_F(MetricsFileTest, TheWriterFollowsChangesUntilClosed) {
  std::thread writer([this] { file_.Run(); });
  // It writes at once, then after each change.
  ASSERT_TRUE(WaitUntil([&] { return dir_.Exists(kMetricsFileName); }));
  source_.SetEpoch(5);
  file_.Changed();
  EXPECT_TRUE(WaitUntil([&] {
    return Text().find("\nzorvane_core_epoch 5\n") != std::string::npos;
  }));
  // Close ends it: the join returns.
  file_.Close();
  writer.join();
}

// The Core's own file, on the manual clock with fake processes.
class CoreMetricsTest : public SupervisorFixture {
 protected:
  std::string Text() const {
    return dir_.Exists(kMetricsFileName) ? dir_.ReadFile(kMetricsFileName) : "";
  }
  // Waits for the file to hold every line of `lines`; the writer has a
  // thread of its own.
  bool FileHolds(const std::vector<std::string>& lines) {
    return WaitUntil([&] {
      // Appended, never prepended: gcc 12 at -O3 takes "\n" + string for an
      // overlapping copy (-Wrestrict), which it is not.
      std::string text(1, '\n');
      text += Text();
      for (const std::string& line : lines) {
        std::string wanted(1, '\n');
        wanted += line;
        wanted += '\n';
        if (text.find(wanted) == std::string::npos) return false;
      }
      return true;
    });
  }
};

TEST_F(CoreMetricsTest, FollowsTheCommandThroughCrashesToTheGiveUp) {
  WriteStateEpoch(8);
  StartWithCommand();
  const int64_t pid = launcher_.last_command()->pid();
  EXPECT_TRUE(FileHolds({"zorvane_core_epoch 9", "zorvane_command_up 1",
                         "zorvane_command_pid " + std::to_string(pid),
                         "zorvane_core_state{state=\"GRACE_WINDOW\"} 1",
                         "zorvane_command_restarts_total 0",
                         "zorvane_command_crash_count 0"}))
      << Text();

  pipe_->healthy_ = true;
  Pass(seconds(45));
  EXPECT_TRUE(FileHolds({"zorvane_core_state{state=\"IDLE\"} 1",
                         "zorvane_core_state{state=\"GRACE_WINDOW\"} 0"}))
      << Text();

  // A long run's end, restarted at once; then five short runs: distress at
  // the fourth, the give-up at the fifth.
  CommandRunsAndExits(seconds(1), 3);
  Pass(seconds(0));
  CommandRunsAndExits(seconds(1), 3);
  for (Duration delay : {seconds(0), seconds(5), seconds(30), seconds(300)}) {
    Pass(delay);
    CommandRunsAndExits(seconds(1), 3);
  }
  EXPECT_TRUE(FileHolds(
      {"zorvane_command_up 0", "zorvane_command_pid 0",
       "zorvane_command_crash_count 5", "zorvane_command_distress 1",
       "zorvane_command_gave_up 1", "zorvane_command_last_exit_code 3",
       "zorvane_command_restarts_total 5"}))
      << Text() << log_.Dump();
  EXPECT_THAT(Text(), Not(HasSubstr("\nzorvane_command_start_time_seconds ")));
}

TEST_F(CoreMetricsTest, TheCommandsStartIsOnTheWallClock) {
  StartWithCommand();
  const int64_t wall =
      std::chrono::duration_cast<seconds>(clock_.WallNow().time_since_epoch())
          .count();
  EXPECT_TRUE(
      FileHolds({"zorvane_command_start_time_seconds " + std::to_string(wall)}))
      << Text();
  // Time passing changes nothing in the file: the start stays where it was.
  Pass(seconds(30));
  EXPECT_TRUE(
      FileHolds({"zorvane_command_start_time_seconds " + std::to_string(wall)}))
      << Text();
}

TEST_F(CoreMetricsTest, FollowsTheUpdateHistory) {
  // A history left by earlier Cores: the last update was rolled back.
  UpdateRecord kept;
  kept.Id = 4;
  kept.FromVersion = "1.0";
  kept.ToVersion = "1.1";
  kept.Outcome = UpdateOutcome::kKept;
  UpdateRecord rolled_back = kept;
  rolled_back.Id = 5;
  rolled_back.FromVersion = "1.1";
  rolled_back.ToVersion = "1.2";
  rolled_back.Outcome = UpdateOutcome::kRolledBack;
  dir_.WriteFile("core-updates.json", EncodeUpdateHistory({kept, rolled_back}));
  StartWithCommand();
  const std::string last =
      "zorvane_update_last_outcome{kind=\"command\",from_version=\"1.1\","
      "to_version=\"1.2\",outcome=";
  EXPECT_TRUE(
      FileHolds({last + "\"rolled_back\"} 1", last + "\"kept\"} 0",
                 "zorvane_update_last_id 5",
                 "zorvane_updates_recorded{outcome=\"kept\"} 1",
                 "zorvane_updates_recorded{outcome=\"rolled_back\"} 1"}))
      << Text();

  // A new record is followed as it opens and as it ends.
  auto begun =
      supervisor_->update_ledger().Begin(UpdateKind::kCore, "/x", "1.1", 9);
  ASSERT_TRUE(begun.ok());
  const std::string core =
      "zorvane_update_last_outcome{kind=\"core\",from_version=\"1.1\","
      "to_version=\"unknown\",outcome=";
  EXPECT_TRUE(FileHolds({core + "\"pending\"} 1", "zorvane_update_last_id 6"}))
      << Text();
  supervisor_->update_ledger().Finish(begun->Id, UpdateOutcome::kRefused, "no");
  EXPECT_TRUE(FileHolds({core + "\"refused\"} 1",
                         "zorvane_updates_recorded{outcome=\"refused\"} 1"}))
      << Text();
}

TEST_F(CoreMetricsTest, TheStopIsWrittenBeforeItReturns) {
  StartWithCommand();
  ASSERT_TRUE(FileHolds({"zorvane_command_up 1"})) << Text();
  supervisor_->Stop();
  // No waiting: the stop wrote it on its own thread.
  EXPECT_THAT(Text(), HasSubstr("\nzorvane_command_up 0\n"));
}

TEST_F(CoreMetricsTest, ACoreThatFindsThePipeTakenLeavesTheFileAlone) {
  dir_.WriteFile(kMetricsFileName, "the running Core's\n");
  dir_.WriteFile(Current(), "build-1");
  pipe_claim_error_ = Error::Msg("taken");
  MakeSupervisor();
  EXPECT_TRUE(supervisor_->Start());
  supervisor_.reset();
  EXPECT_EQ(Text(), "the running Core's\n");
}

}  // namespace
}  // namespace zorvane
