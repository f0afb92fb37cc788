// The Windows process backend against held-output, a program that leaves a
// child holding its standard output, as a script that starts something in
// the background does: taking the output, ending a contained tree (a job),
// and the version probe and the tool runner on top of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/process_launcher.h"
#include "core/version_probe.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/thread.h"
#include "platform/win/inherited_handles.h"
#include "platform/win/process_flags.h"
#include "platform/win/win_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/program_runner.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace zorvane {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kProbeLimit = seconds(2);
// How long a call that should return at once may take before the test gives
// up on it and releases it: a bound against hanging, not a speed goal.
constexpr auto kCallBound = seconds(20);
const std::string kVersionLine = "zorvane-command version 1.2.3\r\n";

bool ProcessEnded(int64_t pid) {
  ScopedHandle process(
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return !process.valid() ||
         ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

// Ends `pid` if it still names a held-output process.
void EndHeldOutput(int64_t pid) {
  ScopedHandle process(
      ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                    FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return;
  wchar_t name[MAX_PATH];
  DWORD size = MAX_PATH;
  if (::QueryFullProcessImageNameW(process.get(), 0, name, &size) &&
      Narrow(name).find("held-output") != std::string::npos) {
    ::TerminateProcess(process.get(), 1);
  }
}

class HeldOutputTest : public ::testing::Test {
 protected:
  HeldOutputTest() : pid_file_("ZV_HELD_PID_FILE", dir_.Path("child.pid")) {}

  void TearDown() override {
    if (int64_t pid = writtenPid()) EndHeldOutput(pid);
  }

  // The pid of the child held-output left, 0 until it has written it.
  int64_t writtenPid() const {
    if (!dir_.Exists("child.pid")) return 0;
    std::string text = dir_.ReadFile("child.pid");
    return text.empty() ? 0 : std::stoll(text);
  }
  int64_t childPid() {
    EXPECT_TRUE(WaitUntil([&] { return writtenPid() != 0; }));
    return writtenPid();
  }

  // Runs `call` on a thread and waits for it at most kCallBound. A call
  // still blocked then is released by ending the child, so that the test
  // fails instead of hanging.
  bool returnsWhileTheChildRuns(const std::function<void()>& call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Result<std::thread> thread = StartThread("test-call", [&call, done] {
      call();
      done->store(true);
    });
    if (!thread.ok()) {
      ADD_FAILURE() << thread.error().message();
      return false;
    }
    bool returned = WaitUntil([&] { return done->load(); }, kCallBound);
    if (!returned) {
      ADD_FAILURE() << "the call was still blocked after " << kCallBound.count()
                    << " s, while a child held a pipe";
      if (int64_t pid = writtenPid()) EndHeldOutput(pid);
    }
    thread->join();
    return returned;
  }

  std::unique_ptr<Process> start(bool contain) {
    // The pid read next is this run's child's.
    std::filesystem::remove(dir_.Path("child.pid"));
    ProcessSpec spec;
    spec.program = ZV_HELD_OUTPUT_EXE;
    spec.args = {"-version"};
    spec.capture_stdout = true;
    spec.capture_stderr = true;
    spec.contain = contain;
    auto process = StartProcess(spec);
    EXPECT_TRUE(process.ok()) << process.error().message();
    return process.ok() ? std::move(process).value() : nullptr;
  }

  ScratchDir dir_;
  ScopedEnv pid_file_;
};

TEST_F(HeldOutputTest, ProbeVersionReturnsWhileAChildHoldsTheOutput) {
  LogCapture log;
  std::string version;
  ASSERT_TRUE(returnsWhileTheChildRuns([&] {
    version = ProbeVersion(SystemProcessLauncher(), log.logger(),
                           ZV_HELD_OUTPUT_EXE, kProbeLimit);
  }));
  EXPECT_EQ(version, "1.2.3") << log.Dump();
  // The child was in the probe's job and ended with it.
  int64_t child = childPid();
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
}

TEST_F(HeldOutputTest, ProbeVersionEndsAProbeThatNeverExitsWithItsTree) {
  ScopedEnv hang("ZV_HELD_MODE", "hang");
  LogCapture log;
  std::string version;
  ASSERT_TRUE(returnsWhileTheChildRuns([&] {
    version = ProbeVersion(SystemProcessLauncher(), log.logger(),
                           ZV_HELD_OUTPUT_EXE, kProbeLimit);
  }));
  EXPECT_EQ(version, "unknown");
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_THAT(log.Messages()[0],
              StartsWith("debug: [CORE] Could not extract version from "
                         "binary: wait "));
  EXPECT_THAT(log.Messages()[0], HasSubstr("timed out"));
  int64_t child = childPid();
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
}

TEST_F(HeldOutputTest, TakingTheOutputAfterTheEndDoesNotWaitForAChild) {
  // Not contained: nothing ends the child, which holds both pipes.
  auto process = start(false);
  ASSERT_NE(process, nullptr);
  auto code = process->Wait();
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 0);
  std::string out, err;
  ASSERT_TRUE(returnsWhileTheChildRuns([&] {
    out = process->TakeStdout();
    err = process->TakeStderr();
  }));
  EXPECT_EQ(out, kVersionLine);
  EXPECT_EQ(err, "");
  EXPECT_EQ(process->TakeStdout(), "");
  EXPECT_FALSE(ProcessEnded(childPid()));
}

TEST_F(HeldOutputTest, DroppingAProcessDoesNotWaitForAChildHoldingItsOutput) {
  auto process = start(false);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->Wait().ok());
  ASSERT_TRUE(returnsWhileTheChildRuns([&] { process.reset(); }));
  EXPECT_FALSE(ProcessEnded(childPid()));
}

TEST_F(HeldOutputTest, TerminateTreeEndsTheJobWhetherTheProcessRunsOrEnded) {
  struct Case {
    const char* name;
    const char* mode;
    bool process_exits;
    int64_t code;
  } cases[] = {
      {"process still running", "hang", false, 1},
      {"process exited", "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv mode("ZV_HELD_MODE", c.mode);
    auto process = start(true);
    ASSERT_NE(process, nullptr);
    int64_t child = childPid();
    if (c.process_exits) {
      auto code = process->Wait();
      ASSERT_TRUE(code.ok()) << code.error().message();
      EXPECT_EQ(*code, c.code);
      EXPECT_FALSE(ProcessEnded(child));
    }
    ASSERT_FALSE(process->TerminateTree());
    EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
    auto code = process->Wait();
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, c.code);
    EXPECT_FALSE(process->TerminateTree());
  }
}

// A rollback deletes the build it has just killed: once TerminateTree
// returns, no process of the tree may still lock its image.
TEST_F(HeldOutputTest, AKilledTreeNoLongerLocksItsImage) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string image = dir_.Path("build-" + std::to_string(round));
    std::filesystem::create_directory(image);
    const std::string exe =
        InstallProgram(ZV_HELD_OUTPUT_EXE, image, "zorvane-command.exe");
    ProcessSpec spec;
    spec.program = exe;
    spec.args = {"-m", "agentsvc"};
    spec.contain = true;
    auto process = StartProcess(spec);
    ASSERT_TRUE(process.ok()) << process.error().message();
    // Running, with its image mapped.
    ASSERT_FALSE(::DeleteFileW(Widen(exe).c_str()));

    ASSERT_FALSE((*process)->TerminateTree());

    EXPECT_TRUE(::DeleteFileW(Widen(exe).c_str())) << ::GetLastError();
  }
}

TEST_F(HeldOutputTest, DroppingAContainedProcessEndsItsTree) {
  ScopedEnv hang("ZV_HELD_MODE", "hang");
  auto process = start(true);
  ASSERT_NE(process, nullptr);
  int64_t child = childPid();
  process.reset();
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
}

TEST_F(HeldOutputTest, RunToolReturnsWhileAChildHoldsItsOutput) {
  std::string bin = dir_.Path("bin");
  std::filesystem::create_directory(bin);
  InstallProgram(ZV_HELD_OUTPUT_EXE, bin, "held-output.exe");
  ScopedEnv path("PATH", bin);
  std::string out;
  Error err;
  ASSERT_TRUE(returnsWhileTheChildRuns(
      [&] { err = RunTool("held-output", {"-version"}, &out); }));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, kVersionLine);
  // What the tool left behind ends with it.
  int64_t child = childPid();
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
}

// The Command, the version probe and the system tools are contained with
// their streams redirected: none of them gets a console window (a service's
// children would each get a console host), and none of them may run before
// it is in its job.
struct FlagsCase {
  const char* name;
  bool new_process_group;
  bool contain;
  bool inherit_stdio;
  DWORD flags;
};

void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

class CreationFlagsTest : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(CreationFlagsTest, FollowFromTheSpec) {
  const FlagsCase& c = GetParam();
  ProcessSpec spec;
  spec.new_process_group = c.new_process_group;
  spec.contain = c.contain;
  spec.inherit_stdio = c.inherit_stdio;
  EXPECT_EQ(CreationFlags(spec), c.flags);
}

constexpr DWORD kUnicode = CREATE_UNICODE_ENVIRONMENT;
INSTANTIATE_TEST_SUITE_P(
    Table, CreationFlagsTest,
    ::testing::Values(FlagsCase{"Plain", false, false, false, kUnicode},
                      FlagsCase{"Group", true, false, false,
                                kUnicode | CREATE_NEW_PROCESS_GROUP},
                      FlagsCase{"Contained", false, true, false,
                                kUnicode | CREATE_NEW_PROCESS_GROUP |
                                    CREATE_SUSPENDED | CREATE_NO_WINDOW},
                      // Sharing our console's streams needs our console.
                      FlagsCase{"ContainedSharingStreams", false, true, true,
                                kUnicode | CREATE_NEW_PROCESS_GROUP |
                                    CREATE_SUSPENDED}),
    [](const auto& info) { return std::string(info.param.name); });

// A child started with its standard handles redirected inherits those and
// nothing else. When the list that limits it cannot be made, the spawn must
// fail: started anyway, the child would inherit every inheritable handle of
// the Core, the output pipes of other children among them.
TEST(InheritedHandleListTest, AListThatCannotBeMadeFailsTheSpawn) {
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.valid());
  const AttributeListCalls real = RealAttributeListCalls();
  struct Case {
    const char* name;
    bool initialize_fails;
    bool set_fails;
    DWORD code;
  };
  const Case cases[] = {
      {"the list cannot be set up", true, false, ERROR_NOT_ENOUGH_MEMORY},
      {"the handles cannot be set", false, true, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeListCalls calls = real;
    int sets = 0;
    calls.initialize = [&](LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count,
                           SIZE_T* size) -> BOOL {
      // The size query goes through; setting up the list fails.
      if (c.initialize_fails && list != nullptr) {
        ::SetLastError(c.code);
        return FALSE;
      }
      return real.initialize(list, count, size);
    };
    calls.set_handle_list = [&](LPPROC_THREAD_ATTRIBUTE_LIST list,
                                HANDLE* handles, SIZE_T bytes) -> BOOL {
      ++sets;
      if (c.set_fails) {
        ::SetLastError(c.code);
        return FALSE;
      }
      return real.set_handle_list(list, handles, bytes);
    };

    Result<InheritedHandleList> list =
        InheritedHandleList::Make({event.get()}, calls);

    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().system_code(), static_cast<long>(c.code));
    EXPECT_THAT(list.error().message(),
                StartsWith("limit the handles a child inherits: "));
    EXPECT_EQ(sets, c.set_fails ? 1 : 0);
  }

  Result<InheritedHandleList> made = InheritedHandleList::Make({event.get()});
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_NE(made->get(), nullptr);
}

// A Command's children stay in its job: asking to break away is refused
// (docs/command-contract.md).
TEST(ContainedProcessTest, AChildCannotBreakAwayFromTheJob) {
  ScopedEnv command("ZV_SPAWN_COMMAND", "cmd /c exit 7");
  ScopedEnv breakaway("ZV_SPAWN_BREAKAWAY", "1");
  ProcessSpec spec;
  spec.program = ZV_SPAWNER_EXE;
  spec.contain = true;
  auto process = StartProcess(spec);
  ASSERT_TRUE(process.ok()) << process.error().message();
  Result<int64_t> status = (*process)->Wait();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace zorvane
