// A Command that renames itself is still known by its executable: the real
// Core, the demo Command and real time. Linux only: on Windows the image
// name comes from the process's own handle, which no title reaches, and the
// end-to-end tests have no folder per platform.

#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_lines.h"
#include "tests/support/wait_until.h"

namespace zorvane {
namespace {

using std::chrono::seconds;

const std::string kCommandImage = "zorvane-command";
constexpr char kTitle[] = "zv-renamed";

int64_t NowMs(clockid_t clock) {
  timespec t;
  ::clock_gettime(clock, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Gone, or a zombie its new parent has yet to reap.
bool Ended(int64_t pid) {
  Result<std::string> stat =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.ok() || stat->find(") Z ") != std::string::npos;
}

class RenamedCommandE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = InstallProgram(ZV_CORE_EXE, dir_.path(), "zorvane-core");
    AgeFile(InstallProgram(ZV_COMMAND_DEMO_EXE, dir_.path(), kCommandImage));
    // Silent: an orphan that wrote to the ended Core's output pipe would
    // end by itself (SIGPIPE).
    env_ = {{"ZV_DEMO_ARGS_FILE", dir_.Path("args.txt")},
            {"ZV_DEMO_TITLE", kTitle},
            {"ZV_DEMO_SILENT", "1"}};
  }

  void TearDown() override {
    for (auto& core : cores_) {
      if (!core->HasExited()) {
        core->Interrupt().Ignore();
        if (!core->WaitFor(seconds(30)).ok()) core->Terminate().Ignore();
      }
    }
    // Nothing of this test may outlive it.
    for (int64_t pid : Commands()) {
      if (!Ended(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // The table trusts the present name of an executable whose file has not
  // changed since the process started, known to a clock tick: a file just
  // copied is let age past that first.
  static void AgeFile(const std::string& path) {
    struct stat file;
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    const int64_t changed_ms =
        int64_t{file.st_ctim.tv_sec} * 1000 + file.st_ctim.tv_nsec / 1000000;
    ASSERT_TRUE(WaitUntil(
        [&] { return NowMs(CLOCK_REALTIME) > changed_ms + 50; }, seconds(5)));
  }

  Process& StartCore() {
    cores_.push_back(StartProgram(core_, {"-m", "svc"}, env_));
    return *cores_.back();
  }

  // The agents started so far, by pid.
  std::vector<int64_t> Commands() const {
    std::vector<int64_t> pids;
    if (!dir_.Exists("args.txt")) return pids;
    for (const std::string& line : SplitLines(dir_.ReadFile("args.txt"))) {
      if (line.rfind("-m agentsvc", 0) != 0) continue;
      pids.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
    }
    return pids;
  }

  std::string Log() const {
    return dir_.Exists("core.log") ? dir_.ReadFile("core.log") : "";
  }

  bool AwaitLog(const std::string& text, seconds limit = seconds(20)) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; },
                     limit);
  }

  bool Retitled(int64_t pid) const {
    Result<std::string> comm =
        ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
    return comm.ok() && *comm == std::string(kTitle) + "\n";
  }

  ScratchDir dir_;
  std::string core_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::unique_ptr<Process>> cores_;
};

// A Core killed outright leaves its Command behind, renamed; the next Core
// kills it at its start, before it spawns its own.
TEST_F(RenamedCommandE2eTest, TheNextCoreKillsARenamedOrphanAtItsStart) {
  Process& first = StartCore();
  ASSERT_TRUE(WaitUntil([&] { return Commands().size() == 1; }, seconds(20)))
      << Log();
  const int64_t orphan = Commands().front();
  ASSERT_TRUE(WaitUntil([&] { return Retitled(orphan); }, seconds(10)));
  // Its one line of output has reached the Core: it will write no more.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return dir_.Exists("command.log") &&
               dir_.ReadFile("command.log")
                       .find("started, pid " + std::to_string(orphan)) !=
                   std::string::npos;
      },
      seconds(20)));

  ASSERT_FALSE(first.Terminate());
  ASSERT_TRUE(first.WaitFor(seconds(10)).ok());
  ASSERT_FALSE(Ended(orphan));
  ASSERT_TRUE(Retitled(orphan));

  StartCore();
  ASSERT_TRUE(AwaitLog("[CORE] ENFORCER: Killing pre-existing process PID=" +
                       std::to_string(orphan) + "\""))
      << Log();
  EXPECT_TRUE(WaitUntil([&] { return Ended(orphan); }, seconds(10)));
  ASSERT_TRUE(WaitUntil([&] { return Commands().size() == 2; }, seconds(20)))
      << Log();
  // Its successor renames itself too, and stays the one Command listed.
  const int64_t owned = Commands().back();
  ASSERT_TRUE(WaitUntil([&] { return Retitled(owned); }, seconds(10)));
  Result<std::vector<int64_t>> listed =
      NewSystemProcessTable()->ListByImage(kCommandImage);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<int64_t>{owned});
}

// A stranger started from a file of the Command's name in another directory
// renames itself; the next enforcement pass kills it all the same.
TEST_F(RenamedCommandE2eTest, ThePassKillsARenamedStranger) {
  StartCore();
  ASSERT_TRUE(WaitUntil([&] { return Commands().size() == 1; }, seconds(20)))
      << Log();
  const int64_t owned = Commands().front();

  const std::string elsewhere = dir_.Path("elsewhere");
  std::filesystem::create_directory(elsewhere);
  const std::string copy =
      InstallProgram(ZV_COMMAND_DEMO_EXE, elsewhere, kCommandImage);
  AgeFile(copy);
  std::unique_ptr<Process> stranger =
      StartProgram(copy, {"-m", "child"}, {{"ZV_DEMO_TITLE", kTitle}});
  ASSERT_NE(stranger, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Retitled(stranger->pid()); }));

  ASSERT_TRUE(AwaitLog("[CORE] ENFORCER: Killing rogue process PID=" +
                           std::to_string(stranger->pid()) +
                           " (owned=" + std::to_string(owned) + ")",
                       seconds(45)))
      << Log();
  EXPECT_TRUE(stranger->WaitFor(seconds(10)).ok());
  EXPECT_FALSE(Ended(owned));
}

}  // namespace
}  // namespace zorvane

#endif  // !defined(_WIN32)
