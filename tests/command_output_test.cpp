// The Command's output kept in its own log: the time stamp on every line,
// the pipe that every Command writes to, and the copy into the file.

#include "core/command_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_line.h"
#include "core/logging/rotating_writer.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/system.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes as a child would, to the pipe's write end.
void WriteToPipe(OutputPipe& pipe, const std::string& bytes) {
#if defined(_WIN32)
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(reinterpret_cast<HANDLE>(pipe.write_end()),
                          bytes.data(), static_cast<DWORD>(bytes.size()),
                          &written, nullptr));
  ASSERT_EQ(written, bytes.size());
#else
  ASSERT_EQ(
      ::write(static_cast<int>(pipe.write_end()), bytes.data(), bytes.size()),
      static_cast<ssize_t>(bytes.size()));
#endif
}

TEST(LineStamperTest, StampsEachLineOnceHoweverItIsCut) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"whole lines", {"a\nb\n"}, "T a\nT b\n"},
      {"a line cut in two",
       {"ab", "c\n"},
       "T ab"
       "c\n"},
      {"a cut right after a line end", {"a\n", "b\n"}, "T a\nT b\n"},
      {"blank lines", {"\n\n"}, "T \nT \n"},
      {"no line end yet", {"part"}, "T part"},
      {"an empty piece changes nothing", {"a", "", "\n"}, "T a\n"},
      {"carriage returns are the line's", {"a\r\n"}, "T a\r\n"},
  };
  for (const Case& c : cases) {
    LineStamper stamper;
    std::string out;
    for (const std::string& piece : c.pieces) out += stamper.Stamp(piece, "T ");
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(LineStamperTest, TheStampIsTheTimeOfCoreLogLines) {
  const WallTime time = WallTime(std::chrono::seconds(1797434706));
  std::string core_line;
  AppendLogLine(core_line, LocalCalendarTime(1797434706), LogLevel::kInfo, "x");
  // time="YYYY-MM-DD HH:MM:SS" ...
  ASSERT_THAT(core_line, ::testing::StartsWith("time=\""));
  EXPECT_EQ(OutputStamp(time), core_line.substr(6, 19) + " ");
}

TEST(OutputPipeTest, StopWakesAWaitingReadAndLeavesWhatThePipeHeldToRead) {
  auto made = OutputPipe::Create();
  ASSERT_TRUE(made.ok()) << made.error().message();
  OutputPipe& pipe = **made;

  WriteToPipe(pipe, "first");
  char buffer[64];
  Result<size_t> n = pipe.Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buffer, *n), "first");

  // Nothing in the pipe: the read waits until Stop.
  Result<size_t> waited = Error::Msg("not read");
  std::thread reader([&] { waited = pipe.Read(buffer, sizeof buffer); });
  pipe.Stop();
  reader.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind(), ErrorKind::kClosed);

  // After Stop, bytes still in the pipe are read without waiting, then the
  // pipe reports its end.
  WriteToPipe(pipe, "late");
  n = pipe.Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buffer, *n), "late");
  n = pipe.Read(buffer, sizeof buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), ErrorKind::kClosed);
  pipe.Stop();
}

// A sink that keeps what it is given, and fails while told to.
class RecordingSink final : public LogSink {
 public:
  struct Shared {
    Mutex mu;
    std::string text GUARDED_BY(mu);
    int failures_left GUARDED_BY(mu) = 0;
    int writes GUARDED_BY(mu) = 0;
  };
  explicit RecordingSink(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)) {}
  Error Write(std::string_view line) override {
    MutexLock lock(shared_->mu);
    ++shared_->writes;
    if (shared_->failures_left > 0) {
      --shared_->failures_left;
      return Error::Msg("disk full");
    }
    shared_->text += line;
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class CommandOutputLogTest : public ::testing::Test {
 protected:
  std::unique_ptr<CommandOutputLog> StartLog() {
    auto log = CommandOutputLog::Start(std::make_unique<RecordingSink>(kept_),
                                       logs_.logger(), clock_);
    EXPECT_TRUE(log.ok()) << log.error().message();
    return log.ok() ? std::move(log).value() : nullptr;
  }
  std::string Kept() {
    MutexLock lock(kept_->mu);
    return kept_->text;
  }
  int Writes() {
    MutexLock lock(kept_->mu);
    return kept_->writes;
  }

  ManualClock clock_;
  LogCapture logs_;
  std::shared_ptr<RecordingSink::Shared> kept_ =
      std::make_shared<RecordingSink::Shared>();
};

TEST_F(CommandOutputLogTest, KeepsEveryLineStampedWithTheTimeItWasRead) {
  std::unique_ptr<CommandOutputLog> log = StartLog();
  ASSERT_NE(log, nullptr);
  const std::string first = OutputStamp(clock_.WallNow());
  WriteToPipe(log->pipe(), "Traceback (most recent call last):\n  File");
  const std::string opening =
      first + "Traceback (most recent call last):\n" + first + "  File";
  ASSERT_TRUE(WaitUntil([&] { return Kept() == opening; })) << Kept();
  clock_.Advance(std::chrono::seconds(61));
  const std::string later = OutputStamp(clock_.WallNow());
  ASSERT_NE(first, later);
  WriteToPipe(log->pipe(), " \"x.py\"\nValueError: bad\n");
  log.reset();  // the reader copies what the pipe holds before it ends
  EXPECT_EQ(Kept(), opening + " \"x.py\"\n" + later + "ValueError: bad\n");
}

TEST_F(CommandOutputLogTest, WhatThePipeHoldsAtTheEndIsKept) {
  std::unique_ptr<CommandOutputLog> log = StartLog();
  ASSERT_NE(log, nullptr);
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += "line " + std::to_string(i) + "\n";
  WriteToPipe(log->pipe(), burst);
  log.reset();
  const std::string kept = Kept();
  EXPECT_THAT(kept, HasSubstr("line 0\n"));
  EXPECT_THAT(kept, HasSubstr("line 499\n"));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 500);
}

TEST_F(CommandOutputLogTest, AFileThatCannotBeWrittenIsReportedOncePerOutage) {
  {
    MutexLock lock(kept_->mu);
    kept_->failures_left = 2;
  }
  std::unique_ptr<CommandOutputLog> log = StartLog();
  ASSERT_NE(log, nullptr);
  auto warnings = [&] {
    int n = 0;
    for (const std::string& m : logs_.Messages()) {
      if (m.starts_with("warning: [CORE] Cannot keep the Command's output in "
                        "command.log: disk full")) {
        ++n;
      }
    }
    return n;
  };
  // Each write waits for the one before it to be taken, so that every
  // piece is a write of its own.
  for (int i = 1; i <= 3; ++i) {
    WriteToPipe(log->pipe(), "piece " + std::to_string(i) + "\n");
    ASSERT_TRUE(WaitUntil([&] { return Writes() == i; }));
  }
  EXPECT_EQ(warnings(), 1);
  EXPECT_THAT(Kept(), ::testing::EndsWith("piece 3\n"));
  {
    MutexLock lock(kept_->mu);
    kept_->failures_left = 1;
  }
  WriteToPipe(log->pipe(), "piece 4\n");
  ASSERT_TRUE(WaitUntil([&] { return Writes() == 4; }));
  log.reset();
  EXPECT_EQ(warnings(), 2);
}

TEST(CommandOutputLogFileTest, WritesCommandLogInTheBaseDirectory) {
  ScratchDir dir;
  LogCapture logs;
  ManualClock clock;
  {
    auto log = CommandOutputLog::StartInDir(dir.path(), logs.logger(), clock);
    ASSERT_TRUE(log.ok()) << log.error().message();
    WriteToPipe((*log)->pipe(), "hello\n");
  }
  EXPECT_EQ(dir.ReadFile("command.log"),
            OutputStamp(clock.WallNow()) + "hello\n");
  EXPECT_TRUE(logs.Messages().empty()) << logs.Dump();
}

}  // namespace
}  // namespace zorvane
