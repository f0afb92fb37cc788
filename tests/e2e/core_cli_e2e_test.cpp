// Runs the real zorvane-core in a scratch base directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include "core/entry/entry.h"
#include "core/entry/options.h"
#include "core/version.h"
#include "platform/file.h"
#include "platform/system.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_lines.h"
#include "tests/support/wait_until.h"

namespace zorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Gives a test its own directory with a copy of the Core inside, so the log and state files of a
// run can be looked for there. Runs that end by themselves go through Core(); the service and
// debug modes keep running, so those tests start the process and interrupt it.
class CoreCliTest : public ::testing::Test {
 protected:
  RunResult Core(std::vector<std::string> args) {
    return RunProgram(core_, std::move(args));
  }

  ScratchDir dir_;
  // Must stay below dir_: members are initialized in declaration order, and this one installs into
  // that directory.
  const std::string core_ = InstallProgram(
      ZV_CORE_EXE, dir_.path(), "zorvane-core" + std::string(kExeSuffix));
};

TEST_F(CoreCliTest, VersionAndUsage) {
  // -version wins over the mode beside it: nothing is installed, and only the version line comes
  // out.
  RunResult r = Core({"-version", "-m", "install"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string("Zorvane Core ") + kVersion + " (" +
                       std::string(TargetOS()) + "/amd64)\n");
  EXPECT_EQ(r.err, "");

  // A leading plain word ends up like an empty command line: with "foo" in front, "-m svc" does
  // not start the service.
  for (auto args : {std::vector<std::string>{},
                    std::vector<std::string>{"foo", "-m", "svc"}}) {
    r = Core(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, UsageText(kVersion));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(dir_.Exists("core.log"));
  EXPECT_FALSE(dir_.Exists("core-state.json"));
}

// Standard error holds the complaint, if there is one, followed by the option list. For {"-m"}
// that is "flag needs an argument: -m", then the options, with exit code 2. Asking for help prints
// the same list without a complaint and exits with 0, even when a mode follows.
TEST_F(CoreCliTest, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    int64_t code;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n", 2},
      {{"-m"}, "flag needs an argument: -m\n", 2},
      {{"-version=yes"},
       "invalid boolean value \"yes\" for -version: parse error\n",
       2},
      {{"--=x"}, "bad flag syntax: --=x\n", 2},
      {{"-h"}, "", 0},
      {{"-help", "-m", "svc"}, "", 0},
  };
  for (const Case& c : cases) {
    RunResult r = Core(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.first_line + OptionList(core_));
  }
}

TEST_F(CoreCliTest, UnknownModePrintsUsage) {
  // Mode names are case-sensitive, so SVC is not svc. Unlike a malformed flag, this is reported on
  // standard output, with exit code 1.
  RunResult r = Core({"-m", "SVC"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Unknown mode: SVC\n" + UsageText(kVersion));
}

// The line layout, for a message of the Core.
MATCHER_P2(IsLogLine, level, message, "") {
  // The message goes into the pattern unescaped: callers must escape brackets themselves, and may
  // use classes such as \d+. regex_match has to cover the whole line, so extra text at either end
  // fails.
  std::regex layout(
      "time=\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\" level=" +
      std::string(level) + " msg=\"" + std::string(message) + "\"");
  return std::regex_match(arg, layout);
}

#if !defined(_WIN32)
TEST_F(CoreCliTest, ServiceModeByHandLogsToFileAndStopsOnInterrupt) {
  auto core = StartProgram(core_, {"-m", "svc", "-log", "DEBUG"});
  ASSERT_NE(core, nullptr);
  // Interrupting before the start is logged could end the Core before it reaches the stop sequence
  // checked below.
  ASSERT_TRUE(WaitUntil([&] {
    return dir_.Exists("core.log") &&
           dir_.ReadFile("core.log").find("Service started successfully") !=
               std::string::npos;
  }));
  // Interrupt returns an error value, so false means that the signal went out.
  ASSERT_FALSE(core->Interrupt());
  auto code = core->WaitFor(std::chrono::seconds(30));
  // Comes before the assertion, which leaves the test: a Core that ignored the interrupt must not
  // outlive it.
  if (!code.ok()) core->Terminate().Ignore();
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(core->TakeStdout(), "");
  std::vector<std::string> lines = SplitLines(dir_.ReadFile("core.log"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines.front(),
              IsLogLine("info", "\\[CORE\\] Starting as systemd service"));
  EXPECT_THAT(lines, ::testing::Contains(
                         IsLogLine("info", "\\[CORE\\] Supervisor stopping")));
  EXPECT_THAT(lines, ::testing::Contains(
                         IsLogLine("info", "\\[CORE\\] Supervisor stopped")));
  // Background checks of the start may still log after the stop.
  EXPECT_THAT(lines, ::testing::Contains(
                         IsLogLine("info", "\\[CORE\\] Service stopped")));
  // -log has no effect in service mode: info level.
  for (const std::string& line : lines) {
    // The spaces tie the match to the level field itself.
    EXPECT_THAT(line, ::testing::Not(HasSubstr(" level=debug ")));
  }
  struct stat st;
  ASSERT_EQ(::stat(dir_.Path("core.log").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CoreCliTest, DebugModeLogsToTheConsoleAtTheChosenLevel) {
  // The console is a pipe, read once the Core has ended. What shows that the
  // start has finished is its last step: the removal of the binary a
  // self-update left behind.
  const std::string old_core = "zorvane-core.old" + std::string(kExeSuffix);
  // Planted before the Core starts, so that its disappearance can serve as the signal.
  dir_.WriteFile(old_core, "the previous build");
  auto core = StartProgram(core_, {"-m", "debug", "-log", "DEBUG"});
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !dir_.Exists(old_core); }));
  ASSERT_FALSE(core->Interrupt());
  auto code = core->WaitFor(std::chrono::seconds(30));
  if (!code.ok()) core->Terminate().Ignore();
  ASSERT_TRUE(code.ok());
  // The shell convention for death by a signal: 128 plus SIGINT's number 2, so 130. Service mode
  // exits with 0 instead, because it handles the interrupt.
  EXPECT_EQ(*code, 128 + 2);  // ended by Ctrl+C's default handling
  std::vector<std::string> lines = SplitLines(core->TakeStdout());
  // Guards the fixed indexes below: the banner, the first log line and at least one more.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Running in debug mode (Ctrl+C to stop)");
  EXPECT_THAT(lines[1],
              IsLogLine("info", "\\[CORE\\] Starting in interactive mode"));
  EXPECT_THAT(
      lines,
      ::testing::Contains(IsLogLine(
          "info", "\\[CORE\\] Supervisor fully initialized \\(epoch=\\d+\\)")));
  // Default signal handling ends the process on the spot, so the stop sequence never gets to log.
  EXPECT_THAT(
      lines,
      ::testing::Not(::testing::Contains(HasSubstr("Supervisor stopping"))));
  // Debug mode logs to the console instead of the file.
  EXPECT_FALSE(dir_.Exists("core.log"));
}
#endif

}  // namespace
}  // namespace zorvane
