// The Windows process table and tool runner against real processes: copies
// of the demo Command under image names unique to each test.

#include "platform/process_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/win/win_util.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scoped_env.h"

namespace zorvane {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// PollUntil and expectKilled both stop at this limit, so a process that refuses to end fails its
// test instead of hanging it. At one check per kPollInterval that is at most about 500 checks.
constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// TerminateProcess(h, 1), as the table ends a process.
constexpr int64_t kKilledExitCode = 1;
// Ids are DWORDs; this one is far above any the system hands out.
constexpr int64_t kNoSuchPid = 4000000000;

// The process id keeps test programs that run at once apart, and the counter keeps calls within
// one program apart: the second call in process 1234 gives "zvpt-1234-2.exe". A name no copy was
// started under serves as one that matches no process.
std::string UniqueImageName() {
  static int counter = 0;
  return "zvpt-" + std::to_string(CurrentProcessId()) + "-" +
         std::to_string(++counter) + ".exe";
}

// The condition is checked before the first sleep, so one that already holds returns at once. The
// deadline is looked at only after a failed check, so even a late wake-up gets one more try.
// `done` may have side effects: startCommandWithChild stores the child's id from inside it.
template <typename Predicate>
bool PollUntil(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// An ended process can still be opened while somebody holds a handle to it, so opening is not
// enough: the zero-length wait asks whether it has been signalled as ended. An id that cannot be
// opened counts as ended.
bool ProcessEnded(int64_t pid) {
  ScopedHandle process(
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return !process.valid() ||
         ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

// Only a timeout of the zero-length wait means running; an exit code or another wait error gives
// false.
bool StillRunning(Process& process) {
  return process.WaitFor(std::chrono::milliseconds(0))
      .error()
      .Is(ErrorKind::kTimedOut);
}

class ProcessTableTest : public ::testing::Test {
 protected:
  ProcessTableTest() {
    // The table needs no tool: with nothing on PATH it still works.
    std::filesystem::create_directories(empty_);
  }

  // Runs after a failed assertion too, so no copy outlives its test. Terminate may find a process
  // that has already ended, hence the ignored results. The wait matters because Windows will not
  // delete the image of a running process, and the copies lie under dir_.
  void TearDown() override {
    for (auto& process : processes_) {
      process->Terminate().Ignore();
      process->Wait().error().Ignore();
    }
    // These children have no Process object, only an id that may have been reused, so they go
    // through the image check.
    for (const auto& [pid, image] : loose_) endIfStill(pid, image);
  }

  // Ends a process left running, if the id still names one of our images.
  static void endIfStill(int64_t pid, const std::string& image) {
    // The handle is opened before the name is read: while it is open the id cannot pass to another
    // process, so the one checked is the one ended.
    ScopedHandle process(
        ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                      FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return;
    wchar_t name[MAX_PATH];
    DWORD size = MAX_PATH;
    // Only the base name is compared, ignoring case, since each copy lies in a directory of its
    // own. If the name cannot be read, the process is left alone.
    if (::QueryFullProcessImageNameW(process.get(), 0, name, &size) &&
        ::lstrcmpiW(Widen(BaseName(Narrow(name))).c_str(),
                    Widen(image).c_str()) == 0) {
      ::TerminateProcess(process.get(), 1);
    }
  }

  // The demo Command, running as an agent from a copy named `image`.
  Process& startCommand(
      const std::string& image,
      std::vector<std::pair<std::string, std::string>> env = {}) {
    // Each start gets its own directory, bin0, then bin1, so two processes can run under the same
    // image name without the second copy overwriting a running file.
    std::string bin = dir_.Path("bin" + std::to_string(started_++));
    std::filesystem::create_directories(bin);
    ProcessSpec spec;
    spec.program = InstallProgram(ZV_COMMAND_DEMO_EXE, bin, image);
    spec.args = {"-m", "agentsvc",  "-epoch",
                 "1",  "-core-pid", std::to_string(CurrentProcessId())};
    spec.new_process_group = true;
    spec.env = std::move(env);
    auto process = StartProcess(spec);
    // A gtest ASSERT needs a void function and this one returns a reference, so a failed start
    // throws, which gtest reports as a failure of the test.
    if (!process.ok()) {
      throw std::runtime_error("start " + spec.program + ": " +
                               process.error().message());
    }
    // The vector owns the process through a pointer, so references handed out earlier stay valid
    // when it grows.
    processes_.push_back(std::move(process).value());
    return *processes_.back();
  }

  // A Command that has started a child copy of itself; returns the child's
  // id, read from the file where both record their start.
  int64_t startCommandWithChild(const std::string& image, Process** command) {
    // Read before startCommand increments started_, so the record's number matches the bin
    // directory's.
    std::string record = dir_.Path("starts" + std::to_string(started_));
    *command = &startCommand(
        image, {{"ZV_DEMO_SPAWN_CHILD", "1"}, {"ZV_DEMO_ARGS_FILE", record}});
    // Stays 0 if no child is recorded in time; callers assert that the id is above 0 before using
    // it.
    int64_t child = 0;
    EXPECT_TRUE(PollUntil([&] {
      Result<std::string> text = ReadWholeFile(record);
      // The record may not exist yet or may be half written, so a failed read or a line without
      // its newline means try again; otherwise 4312 could be read as 43. The marker is 9
      // characters long: for "-m child 4312\n" at offset 0 the newline is at 13, and 13 - 0 - 9
      // leaves the 4 digits.
      size_t line = text.ok() ? text->find("-m child ") : std::string::npos;
      if (line == std::string::npos) return false;
      size_t end = text->find('\n', line);
      if (end == std::string::npos) return false;
      child = std::stoll(text->substr(line + 9, end - line - 9));
      return true;
    }));
    // Recorded before the caller asserts anything, so TearDown finds the child even if the test
    // stops early.
    if (child > 0) loose_.emplace_back(child, image);
    return child;
  }

  // A failed listing yields an empty vector, which an IsEmpty check would accept; the expectation
  // here is what makes the test fail then.
  std::vector<int64_t> list(const std::string& image) {
    Result<std::vector<int64_t>> pids = table_->ListByImage(image);
    EXPECT_TRUE(pids.ok()) << pids.error().message();
    return pids.ok() ? *pids : std::vector<int64_t>{};
  }

  // The ASSERT leaves only this helper, so the calling test goes on to its other checks.
  void expectKilled(Process& process) {
    Result<int64_t> code = process.WaitFor(kWaitLimit);
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, kKilledExitCode);
  }

  // The order of these members matters: empty_ is built from dir_, path_ from empty_, and table_
  // is made with PATH already changed. Destruction runs backwards, so the processes are released
  // before PATH is restored and dir_ goes.
  ScratchDir dir_;
  const std::string empty_ = dir_.Path("empty");
  ScopedEnv path_{"PATH", empty_};
  std::unique_ptr<ProcessTable> table_ = NewSystemProcessTable();
  std::vector<std::unique_ptr<Process>> processes_;
  std::vector<std::pair<int64_t, std::string>> loose_;
  int started_ = 0;
};

TEST_F(ProcessTableTest, ListsTheProcessesOfTheImage) {
  const std::string image = UniqueImageName();
  const std::string other = UniqueImageName();
  std::vector<int64_t> pids = {startCommand(image).pid(),
                               startCommand(image).pid()};
  const int64_t other_pid = startCommand(other).pid();

  EXPECT_THAT(list(image), UnorderedElementsAreArray(pids));
  EXPECT_THAT(list(other), UnorderedElementsAreArray({other_pid}));
  // An image nobody runs gives an empty list, not an error.
  EXPECT_THAT(list(UniqueImageName()), IsEmpty());
}

TEST_F(ProcessTableTest, KillTreeEndsTheProcessAndWhatItStarted) {
  const std::string image = UniqueImageName();
  Process* command = nullptr;
  const int64_t child = startCommandWithChild(image, &command);
  ASSERT_GT(child, 0);

  ASSERT_FALSE(table_->KillTree(command->pid(), image));
  // The command is awaited through its Process, which also gives the exit code; the child is known
  // only by id and has to be polled.
  expectKilled(*command);
  EXPECT_TRUE(PollUntil([&] { return ProcessEnded(child); }));
}

// An id listed a moment ago may since name another program's process: the
// handle's image decides, and that process and what it started live on.
TEST_F(ProcessTableTest, KillTreeLeavesAProcessOfAnotherImageAlone) {
  const std::string image = UniqueImageName();
  Process* command = nullptr;
  const int64_t child = startCommandWithChild(image, &command);
  ASSERT_GT(child, 0);

  Error err = table_->KillTree(command->pid(), UniqueImageName());
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound)) << err.message();
  EXPECT_TRUE(StillRunning(*command));
  EXPECT_FALSE(ProcessEnded(child));
}

TEST_F(ProcessTableTest, KillTreeReportsAProcessItCannotOpen) {
  // All three fail at opening, but only an id that could name a process counts as not found. As a
  // DWORD, -4 would be 4294967292, which looks like any absent id, yet it must be told apart.
  struct Case {
    const char* name;
    int64_t pid;
    bool not_found;
  } cases[] = {
      {"no such process", kNoSuchPid, true},
      {"not a process id", 0, false},
      {"negative", -4, false},
  };
  for (const Case& c : cases) {
    Error err = table_->KillTree(c.pid, UniqueImageName());
    EXPECT_THAT(err.message(), StartsWith("OpenProcess failed: ")) << c.name;
    EXPECT_EQ(err.Is(ErrorKind::kNotFound), c.not_found) << c.name;
  }
}

TEST_F(ProcessTableTest, KillAllByImageEndsEveryProcessOfTheImageOnly) {
  const std::string image = UniqueImageName();
  Process* with_child = nullptr;
  const int64_t child = startCommandWithChild(image, &with_child);
  ASSERT_GT(child, 0);
  Process& plain = startCommand(image);
  Process& other = startCommand(UniqueImageName());
  // Shows that all three were visible before the kill, so the empty list afterwards means they
  // ended.
  ASSERT_THAT(list(image), UnorderedElementsAreArray(
                               {with_child->pid(), child, plain.pid()}));

  ASSERT_FALSE(table_->KillAllByImage(image));
  expectKilled(*with_child);
  expectKilled(plain);
  EXPECT_TRUE(PollUntil([&] { return ProcessEnded(child); }));
  EXPECT_TRUE(StillRunning(other));
  EXPECT_THAT(list(image), IsEmpty());
  // With nothing left to end, the call still succeeds.
  EXPECT_FALSE(table_->KillAllByImage(image));
}

class ProcessTableToolTest : public ::testing::Test {
 protected:
  std::string makeDir(const std::string& name) {
    std::string dir = dir_.Path(name);
    std::filesystem::create_directories(dir);
    return dir;
  }

  ScratchDir dir_;
};

TEST_F(ProcessTableToolTest, FindInPathTriesEachDirectoryWithEachExtension) {
  const std::string a = makeDir("a"), b = makeDir("b"), c = makeDir("c");
  // A directory never counts, whatever its name.
  std::filesystem::create_directories(JoinPath(a, "tool.COM"));
  dir_.WriteFile("a/tool.exe", "");
  dir_.WriteFile("a/tool.bat", "");
  dir_.WriteFile("b/other.cmd", "");
  dir_.WriteFile("c/tool.exe", "");
  dir_.WriteFile("c/plain", "");

  // The order of PATHEXT decides within a directory: with ".BAT;.EXE" a/tool.bat wins over
  // a/tool.exe. An entry may lack its dot, a tool named with its extension is found even if
  // PATHEXT omits it, quotes around a PATH entry are dropped and empty entries are skipped. A file
  // without an extension, such as c/plain, is not found, and a tool given with a directory ignores
  // PATH.
  struct Case {
    std::string tool;
    std::optional<std::string> pathext;
    std::string path;
    std::string found;  // empty: not found
  } cases[] = {
      {"tool", std::nullopt, a + ";" + c, JoinPath(a, "tool.exe")},
      {"tool", ".BAT;.EXE", a + ";" + c, JoinPath(a, "tool.bat")},
      {"tool", "bat", a, JoinPath(a, "tool.bat")},
      {"tool.exe", ".BAT", a, JoinPath(a, "tool.exe")},
      {"tool", std::nullopt, "\"" + c + "\";" + a, JoinPath(c, "tool.exe")},
      {"tool", std::nullopt, ";;" + b + ";;" + c, JoinPath(c, "tool.exe")},
      {"other", std::nullopt, a + ";" + b, JoinPath(b, "other.cmd")},
      {"other", ".EXE", a + ";" + b, ""},
      {"plain", std::nullopt, c, ""},
      {JoinPath(c, "tool"), std::nullopt, a, JoinPath(c, "tool.exe")},
      {"nothing", std::nullopt, a + ";" + b + ";" + c, ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.tool + " PATHEXT=" + cs.pathext.value_or("(unset)") +
                 " PATH=" + cs.path);
    // Both variables are restored at the end of each round, so no case sees the settings of the
    // one before.
    ScopedEnv pathext("PATHEXT", cs.pathext);
    ScopedEnv path("PATH", cs.path);
    Result<std::string> found = FindInPath(cs.tool);
    if (cs.found.empty()) {
      ASSERT_FALSE(found.ok()) << *found;
      EXPECT_TRUE(found.error().Is(ErrorKind::kNotFound));
      EXPECT_EQ(
          found.error().message(),
          "exec: \"" + cs.tool + "\": executable file not found in %PATH%");
    } else {
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_EQ(*found, cs.found);
    }
  }
}

// The system's tools are never taken from PATH, whatever lies first there.
TEST_F(ProcessTableToolTest, SystemToolsComeFromTheSystemDirectory) {
  // Both directories hold an sc.exe, so the path returned tells which one was searched.
  const std::string planted = makeDir("planted"), tools = makeDir("tools");
  dir_.WriteFile("planted/sc.exe", "");
  dir_.WriteFile("tools/sc.exe", "");
  ScopedEnv path("PATH", planted + ";" + GetEnv("PATH"));
  wchar_t system_dir[MAX_PATH];
  UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::string system = Narrow(std::wstring(system_dir, length));

  // A tools directory replaces the system one with no fallback: reg fails because tools has no
  // reg.exe. A tool name containing a path is refused even though ..\planted\sc.exe exists, and so
  // is a relative tools directory.
  struct Case {
    std::string tool;
    std::optional<std::string> tools_dir;  // kSystemToolsDirEnv
    std::string found;                     // empty: an error
  } cases[] = {
      {"sc", std::nullopt, JoinPath(system, "sc.exe")},
      {"sc.exe", std::nullopt, JoinPath(system, "sc.exe")},
      {"sc", tools, JoinPath(tools, "sc.exe")},
      {"reg", tools, ""},
      {"zv-no-such-tool", std::nullopt, ""},
      {"..\\planted\\sc", tools, ""},
      {"sc", "relative\\tools", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " in " + c.tools_dir.value_or("-"));
    ScopedEnv tools_env(kSystemToolsDirEnv, c.tools_dir);
    Result<std::string> found = SystemToolPath(c.tool);
    if (c.found.empty()) {
      EXPECT_FALSE(found.ok()) << *found;
    } else {
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_EQ(*found, c.found);
    }
  }
  // Unset again so that the message names the system directory as the place searched.
  ScopedEnv tools_env(kSystemToolsDirEnv, std::nullopt);
  Result<std::string> missing = SystemToolPath("zv-no-such-tool");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(),
            "exec: \"zv-no-such-tool\": not found in " + system);
}

TEST_F(ProcessTableToolTest, RunToolCapturesOutputAndReportsStatus) {
  const std::string tools = makeDir("tools");
  InstallProgram(ZV_SC_DOUBLE_EXE, tools, "teller.exe");
  ScopedEnv path("PATH", tools);

  std::string out;
  {
    // Set for this block only: the tool inherits it and succeeds, while the same call after the
    // block ends with status 1.
    ScopedEnv report("ZV_SC_DOUBLE_REPORT", "in-order");
    ASSERT_FALSE(RunTool("teller", {"qfailure", "ZorvaneCore"}, &out));
    EXPECT_THAT(out, StartsWith("[SC] QueryServiceConfig2 SUCCESS"));
  }
  EXPECT_EQ(RunTool("teller", {"qfailure", "ZorvaneCore"}, &out).message(),
            "exit status 1");
  ScopedEnv failing("ZV_SC_DOUBLE_FAIL_CONFIG", "1");
  // The output argument can be left out. A nonzero exit becomes an error that carries the status,
  // whereas a tool that was not found gives kNotFound.
  EXPECT_EQ(RunTool("teller", {"failure", "ZorvaneCore"}).message(),
            "exit status 2");
  EXPECT_TRUE(RunTool("missing", {}).Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace zorvane
