// The real Core with a Command whose version probe leaves a child holding
// its output, as a script that starts something in the background does: the
// probe must neither hold up the spawn nor leave that child behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/system.h"
#include "tests/support/program_runner.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

#if defined(_WIN32)
#include "platform/win/win_util.h"
#include "tests/support/win_descendants.h"
#endif

namespace zorvane {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

#if defined(_WIN32)

bool ProcessEnded(int64_t pid) {
  ScopedHandle process(
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return !process.valid() ||
         ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

// Ends `pid` if it still names a process of our held-output program.
void EndLeftover(int64_t pid) {
  ScopedHandle process(
      ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                    FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return;
  wchar_t name[MAX_PATH];
  DWORD size = MAX_PATH;
  if (::QueryFullProcessImageNameW(process.get(), 0, name, &size) &&
      Narrow(name).find("zorvane-command") != std::string::npos) {
    ::TerminateProcess(process.get(), 1);
  }
}

#else

bool ProcessEnded(int64_t pid) {
  Result<std::string> stat =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  size_t close = stat->rfind(')');
  return close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Ends `pid` if it still names one of the script's sleeps.
void EndLeftover(int64_t pid) {
  Result<std::string> stat =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (pid > 1 && stat.ok() && stat->find("(sleep)") != std::string::npos) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

#endif

class ProbeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = InstallProgram(ZV_CORE_EXE, dir_.path(),
                           "zorvane-core" + std::string(kExeSuffix));
#if defined(_WIN32)
    // held-output answers `-version`, leaving a child that holds its output
    // for ten minutes, and runs as the Command otherwise.
    InstallProgram(ZV_HELD_OUTPUT_EXE, dir_.path(), "zorvane-command.exe");
    env_.push_back({"ZV_HELD_PID_FILE", dir_.Path("probe-child.pid")});
    // Wine's sc cannot query a service's recovery: the Core takes our
    // stand-in as the system's own.
    std::string tools = dir_.Path("tools");
    std::filesystem::create_directory(tools);
    InstallProgram(ZV_SC_DOUBLE_EXE, tools, "sc.exe");
    env_.push_back({"ZV_SC_DOUBLE_REPORT", "in-order"});
    env_.push_back({kSystemToolsDirEnv, tools});
    system_tools_.emplace(kSystemToolsDirEnv, tools);
#else
    // `-version` answers and exits, leaving a child that holds its output
    // for a long time; any other start runs as the Command.
    dir_.WriteFile("zorvane-command",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = -version ]; then\n"
                   "  sleep 1000 &\n"
                   "  echo $! > " +
                       dir_.Path("probe-child.pid") +
                       "\n"
                       "  echo 'zorvane-command version 1.2.3'\n"
                       "  exit 0\n"
                       "fi\n"
                       "echo $$ > " +
                       dir_.Path("command.pid") +
                       "\n"
                       "exec sleep 1000\n");
    ::chmod(dir_.Path("zorvane-command").c_str(), 0755);
#endif
  }

  void TearDown() override {
    if (core_process_ && !core_process_->HasExited()) {
      core_process_->Terminate().Ignore();
      core_process_->Wait().error().Ignore();
    }
#if defined(_WIN32)
    // The Command and whatever else the ended Core left running.
    if (core_process_) TerminateDescendants(core_process_->pid());
#endif
    // Whatever is left of this test's processes; the name check keeps a
    // reused id from costing someone else a process.
    for (const char* file : {"probe-child.pid", "command.pid"}) {
      if (int64_t pid = pidIn(file)) EndLeftover(pid);
    }
  }

  // The pid a program wrote to `file`; 0 until it has written it whole.
  int64_t pidIn(const std::string& file) const {
    if (!dir_.Exists(file)) return 0;
    std::string text = dir_.ReadFile(file);
#if defined(_WIN32)
    return text.empty() ? 0 : std::stoll(text);
#else
    return !text.empty() && text.back() == '\n' ? std::stoll(text) : 0;
#endif
  }

  std::string Log() const {
    return dir_.Exists("core.log") ? dir_.ReadFile("core.log") : "";
  }

  bool AwaitLog(const std::string& text) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; });
  }

  ScratchDir dir_;
  std::string core_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<ScopedEnv> system_tools_;
  std::unique_ptr<Process> core_process_;
};

TEST_F(ProbeE2eTest, AProbeThatLeavesAChildHoldsUpNeitherTheSpawnNorTheStop) {
  core_process_ = StartProgram(core_, {"-m", "svc"}, env_);
  ASSERT_NE(core_process_, nullptr);
  // The spawn goes on although the probe's child still holds its output.
  ASSERT_TRUE(AwaitLog("[CORE] Command spawned: PID=")) << Log();
  EXPECT_THAT(Log(), HasSubstr("[CORE] → epoch=1 version=1.2.3"));
  const int64_t probe_child = pidIn("probe-child.pid");
  ASSERT_GT(probe_child, 0);
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(probe_child); }))
      << "the probe's child outlived the probe";
#if !defined(_WIN32)
  ASSERT_TRUE(WaitUntil([&] { return pidIn("command.pid") > 0; }));
  const int64_t command = pidIn("command.pid");

  // The service manager's stop request.
  ASSERT_EQ(::kill(static_cast<pid_t>(core_process_->pid()), SIGTERM), 0);
  auto code = core_process_->WaitFor(seconds(30));
  ASSERT_TRUE(code.ok()) << code.error().message() << "\n" << Log();
  EXPECT_EQ(*code, 0);
  EXPECT_THAT(Log(), HasSubstr("[CORE] Killing Command PID=" +
                               std::to_string(command)));
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(command); }));
#endif
}

}  // namespace
}  // namespace zorvane
