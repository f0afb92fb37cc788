// The Command's output kept in its own log: the time stamp on every line,
// the pipe that every Command writes to, and the copy into the file.

#include "core/command_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_line.h"
#include "core/logging/rotating_writer.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/fake_processes.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/program_runner.h"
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

// A child that runs until it is killed, writing nothing: the demo Command
// in its child mode, from a copy whose name no Core under test enforces.
std::unique_ptr<Process> StartQuietChild(const ScratchDir& dir,
                                         OutputPipe& pipe) {
  ProcessSpec spec;
  spec.program = InstallProgram(ZV_COMMAND_DEMO_EXE, dir.path(),
                                "quiet-child" + std::string(kExeSuffix));
  spec.args = {"-m", "child"};
  spec.contain = true;
  spec.output = &pipe;
  auto started = StartTestProcess(spec);
  EXPECT_TRUE(started.ok()) << started.error().message();
  return started.ok() ? std::move(started).value() : nullptr;
}

TEST(OutputPipeTest, ReadWhileRunningEndsWithTheProcessAndReadNowTakesTheRest) {
  ScratchDir dir;
  auto made = OutputPipe::Create();
  ASSERT_TRUE(made.ok()) << made.error().message();
  OutputPipe& pipe = **made;
  std::unique_ptr<Process> child = StartQuietChild(dir, pipe);
  ASSERT_NE(child, nullptr);

  char buffer[64];
  Result<size_t> n = pipe.ReadNow(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0u) << "an empty pipe is read without waiting";

  WriteToPipe(pipe, "first");
  n = pipe.ReadWhileRunning(buffer, sizeof buffer, *child);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buffer, *n), "first");

  // Nothing in the pipe: the read waits until the process ends.
  Result<size_t> waited = Error::Msg("not read");
  std::thread reader(
      [&] { waited = pipe.ReadWhileRunning(buffer, sizeof buffer, *child); });
  ASSERT_FALSE(child->Terminate());
  reader.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(*waited, 0u);

  // Once the process has ended, bytes that a descendant still writes do not
  // hold the read up; ReadNow takes them.
  WriteToPipe(pipe, "late");
  n = pipe.ReadWhileRunning(buffer, sizeof buffer, *child);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0u);
  n = pipe.ReadNow(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buffer, *n), "late");
  n = pipe.ReadNow(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0u);
}

TEST(OutputPipeTest, AProcessWithoutAnEndHandleCannotBeWaitedFor) {
  auto made = OutputPipe::Create();
  ASSERT_TRUE(made.ok()) << made.error().message();
  FakeProcess stand_in(42);
  char buffer[8];
  Result<size_t> n = (*made)->ReadWhileRunning(buffer, sizeof buffer, stand_in);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), HasSubstr("no end handle"));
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
  std::unique_ptr<CommandOutputLog> MakeLog() {
    auto log = CommandOutputLog::Create(std::make_unique<RecordingSink>(kept_),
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

  ScratchDir dir_;
  ManualClock clock_;
  LogCapture logs_;
  std::shared_ptr<RecordingSink::Shared> kept_ =
      std::make_shared<RecordingSink::Shared>();
};

TEST_F(CommandOutputLogTest, KeepsEveryLineStampedWithTheTimeItWasRead) {
  std::unique_ptr<CommandOutputLog> log = MakeLog();
  ASSERT_NE(log, nullptr);
  std::unique_ptr<Process> child = StartQuietChild(dir_, log->pipe());
  ASSERT_NE(child, nullptr);
  std::thread watcher([&] { log->CopyWhileRunning(*child); });

  const std::string first = OutputStamp(clock_.WallNow());
  WriteToPipe(log->pipe(), "Traceback (most recent call last):\n  File");
  const std::string opening =
      first + "Traceback (most recent call last):\n" + first + "  File";
  ASSERT_TRUE(WaitUntil([&] { return Kept() == opening; })) << Kept();
  clock_.Advance(std::chrono::seconds(61));
  const std::string later = OutputStamp(clock_.WallNow());
  ASSERT_NE(first, later);
  WriteToPipe(log->pipe(), " \"x.py\"\nValueError: bad\n");
  const std::string whole =
      opening + " \"x.py\"\n" + later + "ValueError: bad\n";
  ASSERT_TRUE(WaitUntil([&] { return Kept() == whole; })) << Kept();

  // The copy ends with the process; what comes after is left to CopyHeld.
  ASSERT_FALSE(child->Terminate());
  watcher.join();
  WriteToPipe(log->pipe(), "last words\n");
  EXPECT_EQ(Kept(), whole);
  log->CopyHeld();
  EXPECT_EQ(Kept(), whole + later + "last words\n");
  EXPECT_TRUE(logs_.Messages().empty()) << logs_.Dump();
}

TEST_F(CommandOutputLogTest, WhatThePipeHoldsAtTheEndIsKept) {
  std::unique_ptr<CommandOutputLog> log = MakeLog();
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

// The watcher of a Command that was replaced takes what is left after its
// end while its successor's watcher already copies: it must neither wait
// for that copy, which lasts as long as the successor, nor take its bytes.
TEST_F(CommandOutputLogTest, CopyHeldLeavesThePipeToACopyThatRuns) {
  std::unique_ptr<CommandOutputLog> log = MakeLog();
  ASSERT_NE(log, nullptr);
  std::unique_ptr<Process> child = StartQuietChild(dir_, log->pipe());
  ASSERT_NE(child, nullptr);
  std::thread watcher([&] { log->CopyWhileRunning(*child); });
  WriteToPipe(log->pipe(), "one\n");
  ASSERT_TRUE(WaitUntil([&] { return Writes() == 1; }));

  log->CopyHeld();  // returns at once: the running copy holds the pipe
  WriteToPipe(log->pipe(), "two\n");
  ASSERT_TRUE(WaitUntil([&] { return Writes() == 2; }));
  ASSERT_FALSE(child->Terminate());
  watcher.join();
  const std::string stamp = OutputStamp(clock_.WallNow());
  EXPECT_EQ(Kept(), stamp + "one\n" + stamp + "two\n");
}

#if !defined(_WIN32)
// Counts what it is given and keeps none of it, slowly: a disk that takes
// less than the writer gives.
class SlowCountingSink final : public LogSink {
 public:
  explicit SlowCountingSink(std::shared_ptr<std::atomic<size_t>> bytes)
      : bytes_(std::move(bytes)) {}
  Error Write(std::string_view piece) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *bytes_ += piece.size();
    return {};
  }

 private:
  std::shared_ptr<std::atomic<size_t>> bytes_;
};

// A Command that ends while something it started fills the pipe faster
// than it is copied: the copy still returns, so the Command's end is
// handled.
TEST(CommandOutputFloodTest, ADescendantThatKeepsWritingDoesNotHideTheEnd) {
  ManualClock clock;
  LogCapture logs;
  auto bytes = std::make_shared<std::atomic<size_t>>(0);
  auto made = CommandOutputLog::Create(
      std::make_unique<SlowCountingSink>(bytes), logs.logger(), clock);
  ASSERT_TRUE(made.ok()) << made.error().message();
  CommandOutputLog& log = **made;
  // The shell ends once the test has seen the flood arrive.
  ScratchDir dir;
  const std::string go = dir.Path("go");
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c",
               "yes flood & until [ -e \"$1\" ]; do sleep 0.01; done; "
               "exit 3",
               "sh", go};
  spec.contain = true;
  spec.output = &log.pipe();
  auto started = StartProcess(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Process& shell = **started;

  std::atomic<bool> returned{false};
  std::thread watcher([&] {
    log.CopyWhileRunning(shell);
    returned = true;
  });
  const bool flooding = WaitUntil([&] { return bytes->load() > 0; });
  dir.WriteFile("go", "");
  const bool ended = WaitUntil([&] { return returned.load(); });
  ASSERT_FALSE(shell.TerminateTree());  // the flood ends with its group
  watcher.join();
  ASSERT_TRUE(flooding) << "nothing arrived from the flood";
  ASSERT_TRUE(ended) << "the copy outlived the Command by 20 s";
  Result<int64_t> code = shell.Wait();
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 3);
  log.CopyHeld();
  EXPECT_TRUE(logs.Messages().empty()) << logs.Dump();
}
#endif

TEST_F(CommandOutputLogTest, AFileThatCannotBeWrittenIsReportedOncePerOutage) {
  {
    MutexLock lock(kept_->mu);
    kept_->failures_left = 2;
  }
  std::unique_ptr<CommandOutputLog> log = MakeLog();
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
  // Each piece is copied on its own, so that every piece is a write of its
  // own.
  for (int i = 1; i <= 3; ++i) {
    WriteToPipe(log->pipe(), "piece " + std::to_string(i) + "\n");
    log->CopyHeld();
    ASSERT_EQ(Writes(), i);
  }
  EXPECT_EQ(warnings(), 1);
  EXPECT_THAT(Kept(), ::testing::EndsWith("piece 3\n"));
  {
    MutexLock lock(kept_->mu);
    kept_->failures_left = 1;
  }
  WriteToPipe(log->pipe(), "piece 4\n");
  log->CopyHeld();
  ASSERT_EQ(Writes(), 4);
  EXPECT_EQ(warnings(), 2);
}

TEST(CommandOutputLogFileTest, WritesCommandLogInTheBaseDirectory) {
  ScratchDir dir;
  LogCapture logs;
  ManualClock clock;
  {
    auto log = CommandOutputLog::CreateInDir(dir.path(), logs.logger(), clock);
    ASSERT_TRUE(log.ok()) << log.error().message();
    WriteToPipe((*log)->pipe(), "hello\n");
  }
  EXPECT_EQ(dir.ReadFile("command.log"),
            OutputStamp(clock.WallNow()) + "hello\n");
  EXPECT_TRUE(logs.Messages().empty()) << logs.Dump();
}

}  // namespace
}  // namespace zorvane
