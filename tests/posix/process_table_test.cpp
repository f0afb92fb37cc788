// The /proc process table and the tool runner against real processes: copies
// of system programs installed under names of our choosing. Every test uses
// image names of its own, so tests running at the same time (and other
// people's Commands on the machine) are never listed or killed.

#include "platform/process_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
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
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scoped_env.h"

extern char** environ;

namespace zorvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr int64_t kKilledExitCode = 128 + SIGKILL;

// A 15-byte name, as long as the kernel keeps of a program's name, unique to
// this process and call.
std::string UniqueImageName() {
  static std::atomic<int> counter{0};
  char name[32];
  std::snprintf(name, sizeof name, "zvpt%07lld%04d",
                static_cast<long long>(CurrentProcessId() % 10000000),
                counter++ % 10000);
  return name;
}

// The state letter of /proc/PID/stat; nothing once the process is gone.
std::optional<char> ProcessState(int64_t pid) {
  Result<std::string> stat =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) {
    return std::nullopt;
  }
  return (*stat)[close + 2];
}

template <typename Predicate>
bool PollUntil(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

bool IsSleep(int64_t pid) {
  Result<std::string> stat =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.ok() && stat->find("(sleep)") != std::string::npos;
}

// posix_spawn returns while the kernel may still be setting the new
// program's arguments up; until then its cmdline reads empty.
bool Executed(int64_t pid) {
  Result<std::string> cmdline =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.ok() && !cmdline->empty();
}

// Ended: gone, or a zombie nobody has reaped yet.
bool ProcessEnded(int64_t pid) {
  std::optional<char> state = ProcessState(pid);
  return !state || *state == 'Z';
}

bool StillRunning(Process& process) {
  return process.WaitFor(std::chrono::milliseconds(0))
      .error()
      .Is(ErrorKind::kTimedOut);
}

class ProcessTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& process : processes_) {
      process->Terminate().Ignore();
      process->Wait().error().Ignore();
    }
    // A grandchild that outlived its test; the check keeps a reused id
    // from costing someone else a process.
    for (int64_t pid : loose_pids_) {
      if (IsSleep(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // Copies `system_program` into a directory of its own as `name`, so that
  // several programs can share a name.
  std::string install(const std::string& system_program,
                      const std::string& name) {
    std::string dir = dir_.Path("bin" + std::to_string(installed_++));
    std::filesystem::create_directories(dir);
    return InstallProgram(system_program, dir, name);
  }

  Process& start(const std::string& program, std::vector<std::string> args,
                 bool new_group = true,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.new_process_group = new_group;
    spec.env = std::move(env);
    auto process = StartProcess(spec);
    if (!process.ok()) {
      throw std::runtime_error("start " + program + ": " +
                               process.error().message());
    }
    processes_.push_back(std::move(process).value());
    EXPECT_TRUE(PollUntil([&] { return Executed(processes_.back()->pid()); }));
    return *processes_.back();
  }

  Process& startSleeper(const std::string& name) {
    return start(install("/bin/sleep", name), {"300"});
  }

  // A shell that starts a sleeping grandchild in its own process group and
  // waits for it; returns the grandchild's id.
  int64_t startWithGrandchild(const std::string& shell, bool new_group,
                              Process** child) {
    std::string pid_file =
        dir_.Path("grandchild" + std::to_string(installed_++));
    *child =
        &start(shell, {"-c", "sleep 300 & echo $! > " + pid_file + "; wait"},
               new_group);
    std::string text;
    EXPECT_TRUE(PollUntil([&] {
      Result<std::string> read = ReadWholeFile(pid_file);
      text = read.ok() ? *read : "";
      return !text.empty() && text.back() == '\n';
    }));
    int64_t pid = text.empty() ? 0 : std::stoll(text);
    if (pid <= 0) return 0;
    loose_pids_.push_back(pid);
    // Until it has executed sleep, the grandchild is a copy of the shell,
    // under the shell's name.
    EXPECT_TRUE(PollUntil([&] { return IsSleep(pid); }));
    return pid;
  }

  // The demo Command as `name`, sleeping under the title it gives itself.
  // Its file is let age past a clock tick first: the table trusts the
  // present name of a file that has not changed since the process started,
  // and a start time is known to the tick.
  Process& startRetitled(const std::string& name, const std::string& title) {
    const std::string path = install(ZV_COMMAND_DEMO_EXE, name);
    struct stat file;
    EXPECT_TRUE(PollUntil([&] {
      timespec now;
      ::clock_gettime(CLOCK_REALTIME, &now);
      return ::stat(path.c_str(), &file) == 0 &&
             now.tv_sec * 1000 + now.tv_nsec / 1000000 >
                 file.st_ctim.tv_sec * 1000 + file.st_ctim.tv_nsec / 1000000 +
                     50;
    }));
    Process& process =
        start(path, {"-m", "child"}, true, {{"ZV_DEMO_TITLE", title}});
    const std::string proc = "/proc/" + std::to_string(process.pid());
    EXPECT_TRUE(PollUntil([&] {
      Result<std::string> comm = ReadWholeFile(proc + "/comm");
      Result<std::string> cmdline = ReadWholeFile(proc + "/cmdline");
      return comm.ok() && *comm == title.substr(0, 15) + "\n" && cmdline.ok() &&
             cmdline->substr(0, cmdline->find('\0')) == title;
    })) << title;
    return process;
  }

  std::vector<int64_t> list(const std::string& image) {
    Result<std::vector<int64_t>> pids = table_->ListByImage(image);
    EXPECT_TRUE(pids.ok()) << pids.error().message();
    return pids.ok() ? *pids : std::vector<int64_t>{};
  }

  ScratchDir dir_;
  std::unique_ptr<ProcessTable> table_ = NewSystemProcessTable();
  std::vector<std::unique_ptr<Process>> processes_;
  std::vector<int64_t> loose_pids_;
  int installed_ = 0;
};

TEST_F(ProcessTableTest, ListsProcessesByTheNameTheyWereStartedUnder) {
  const std::string image = UniqueImageName();
  const std::string short_image = image.substr(0, 12);
  // The kernel keeps 15 bytes of a name: these three share them with
  // `image` and must still be told apart from it.
  const std::string new_image = image + ".new";
  const std::string long_image = image + "-helper";

  std::map<std::string, std::vector<int64_t>> started;
  for (const std::string& name :
       {image, image, new_image, long_image, short_image}) {
    started[name].push_back(startSleeper(name).pid());
  }
  for (const auto& [name, pids] : started) {
    EXPECT_THAT(list(name), UnorderedElementsAreArray(pids)) << name;
  }
  EXPECT_THAT(list(image.substr(0, 13)), IsEmpty());
  EXPECT_THAT(list(image + ".old"), IsEmpty());
}

TEST_F(ProcessTableTest, KeepsTheNameAfterTheFileIsRenamedOrRemoved) {
  const std::string image = UniqueImageName();
  const std::string path = install("/bin/sleep", image);
  const int64_t pid = start(path, {"300"}).pid();

  ASSERT_FALSE(RenameReplace(path, path + ".old"));
  EXPECT_THAT(list(image), Contains(pid));
  EXPECT_THAT(list(image + ".old"), Not(Contains(pid)));

  ASSERT_FALSE(RemoveFile(path + ".old"));
  EXPECT_THAT(list(image), Contains(pid));
}

TEST_F(ProcessTableTest, AProcessOfTheNewBuildMovedIntoPlaceKeepsItsOwnName) {
  const std::string image = UniqueImageName();
  const std::string new_path = install("/bin/sleep", image + ".new");
  const int64_t pid = start(new_path, {"300"}).pid();

  ASSERT_FALSE(RenameReplace(new_path, JoinPath(DirName(new_path), image)));
  EXPECT_THAT(list(image), Not(Contains(pid)));
  EXPECT_THAT(list(image + ".new"), Contains(pid));
}

TEST_F(ProcessTableTest, FindsAProcessWhoseStarterChoseAnotherArgv0) {
  const std::string image = UniqueImageName();
  const std::string path = install("/bin/sleep", image);
  std::string argv0 = "agent-launcher", seconds = "300";
  char* argv[] = {argv0.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ),
            0);
  EXPECT_TRUE(PollUntil([&] { return Executed(pid); }));
  EXPECT_THAT(list(image), Contains(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A process's thread name and argv[0] are its own to set; its executable's
// file is not. A stranger started from a file of the image that names itself
// otherwise is still of the image, and a process that takes the image's name
// as its title is not.
TEST_F(ProcessTableTest, AProcessIsKnownByItsExecutableNotByItsTitle) {
  const std::string image = UniqueImageName();
  const std::string title = UniqueImageName();
  Process& stranger = startRetitled(image, title);
  Process& impostor = startRetitled(title, image);

  EXPECT_THAT(list(image), ElementsAre(stranger.pid()));
  EXPECT_THAT(list(title), ElementsAre(impostor.pid()));

  ASSERT_FALSE(table_->KillAllByImage(image));
  Result<int64_t> code = stranger.WaitFor(kWaitLimit);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, kKilledExitCode);
  EXPECT_TRUE(StillRunning(impostor));
  EXPECT_THAT(list(image), IsEmpty());

  // KillTree checks the same witness: the impostor is no process of the
  // image whose name it took.
  EXPECT_TRUE(table_->KillTree(impostor.pid(), image).Is(ErrorKind::kNotFound));
  EXPECT_TRUE(StillRunning(impostor));
}

TEST_F(ProcessTableTest, SkipsZombiesKernelThreadsAndItself) {
  const std::string image = UniqueImageName();
  // A short name is matched on the kernel's record of it alone.
  for (const std::string& name : {image, image.substr(0, 12)}) {
    const int64_t pid = startSleeper(name).pid();
    ASSERT_THAT(list(name), Contains(pid)) << name;
    ASSERT_FALSE(::kill(static_cast<pid_t>(pid), SIGKILL));
    ASSERT_TRUE(PollUntil([&] { return ProcessState(pid) == 'Z'; }));
    EXPECT_THAT(list(name), Not(Contains(pid))) << name;
  }

  Result<std::string> self = ExecutablePath();
  ASSERT_TRUE(self.ok());
  EXPECT_THAT(list(BaseName(*self)), Not(Contains(CurrentProcessId())));

  Result<std::string> kthreadd = ReadWholeFile("/proc/2/stat");
  if (!kthreadd.ok() || kthreadd->find("(kthreadd)") == std::string::npos) {
    GTEST_SKIP() << "no kernel threads visible here";
  }
  EXPECT_THAT(list("kthreadd"), IsEmpty());
}

TEST_F(ProcessTableTest, KillTreeEndsTheProcessAndItsGroup) {
  Process* child = nullptr;
  const int64_t grandchild = startWithGrandchild("/bin/sh", true, &child);
  ASSERT_GT(grandchild, 0);

  ASSERT_FALSE(table_->KillTree(child->pid(), "sh"));
  Result<int64_t> code = child->WaitFor(kWaitLimit);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, kKilledExitCode);
  EXPECT_TRUE(PollUntil([&] { return ProcessEnded(grandchild); }));
}

TEST_F(ProcessTableTest, KillTreeEndsAProcessThatLeadsNoGroup) {
  Process* child = nullptr;
  const int64_t grandchild = startWithGrandchild("/bin/sh", false, &child);
  ASSERT_GT(grandchild, 0);

  ASSERT_FALSE(table_->KillTree(child->pid(), "sh"));
  Result<int64_t> code = child->WaitFor(kWaitLimit);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, kKilledExitCode);
  // Its group is this test's own: only the process itself is reachable.
  EXPECT_FALSE(ProcessEnded(grandchild));
}

TEST_F(ProcessTableTest, KillTreeEndsWhatAnEndedLeaderLeftInItsGroup) {
  Process* child = nullptr;
  const int64_t grandchild = startWithGrandchild("/bin/sh", true, &child);
  ASSERT_GT(grandchild, 0);
  // The shell is stopped, reaped and gone; its sleeping child stays in the
  // group named after it.
  ASSERT_FALSE(child->Terminate());
  ASSERT_TRUE(child->WaitFor(kWaitLimit).ok());
  ASSERT_FALSE(ProcessState(child->pid()).has_value());

  ASSERT_FALSE(table_->KillTree(child->pid(), "sh"));
  EXPECT_TRUE(PollUntil([&] { return ProcessEnded(grandchild); }));
}

TEST_F(ProcessTableTest, KillTreeReportsAProcessThatIsGone) {
  Result<std::string> pid_max = ReadWholeFile("/proc/sys/kernel/pid_max");
  ASSERT_TRUE(pid_max.ok());
  // Ids stay below pid_max, so this one never names a process.
  Error err = table_->KillTree(std::stoll(*pid_max), "sh");
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound)) << err.message();
}

// An id listed a moment ago may since name another program's process: what
// the handle finds decides, and that process and its group live on.
TEST_F(ProcessTableTest, KillTreeLeavesAProcessOfAnotherImageAlone) {
  Process* child = nullptr;
  const int64_t grandchild = startWithGrandchild("/bin/sh", true, &child);
  ASSERT_GT(grandchild, 0);

  Error err = table_->KillTree(child->pid(), UniqueImageName());
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound)) << err.message();
  EXPECT_TRUE(StillRunning(*child));
  EXPECT_FALSE(ProcessEnded(grandchild));
}

TEST_F(ProcessTableTest, KillTreeRefusesIdsThatNameGroupsOrOtherProcesses) {
  // Run in a child of its own group: a table that passed these ids to
  // kill(2) would kill that child, and nothing else.
  pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    ::setpgid(0, 0);
    auto table = NewSystemProcessTable();
    const int64_t wrapped_self = (int64_t{1} << 32) + ::getpid();
    bool refused =
        table->KillTree(0, "sh") && table->KillTree(wrapped_self, "sh");
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessTableTest, KillAllByImageEndsEveryTreeOfTheImageOnly) {
  const std::string image = UniqueImageName();
  Process* with_grandchild = nullptr;
  const int64_t grandchild =
      startWithGrandchild(install("/bin/sh", image), true, &with_grandchild);
  ASSERT_GT(grandchild, 0);
  Process& plain = startSleeper(image);
  Process& other = startSleeper(image + ".new");
  ASSERT_THAT(list(image),
              UnorderedElementsAreArray({with_grandchild->pid(), plain.pid()}));

  ASSERT_FALSE(table_->KillAllByImage(image));
  for (Process* killed : {with_grandchild, &plain}) {
    Result<int64_t> code = killed->WaitFor(kWaitLimit);
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, kKilledExitCode);
  }
  EXPECT_TRUE(PollUntil([&] { return ProcessEnded(grandchild); }));
  EXPECT_TRUE(StillRunning(other));
  EXPECT_THAT(list(image), IsEmpty());
  EXPECT_FALSE(table_->KillAllByImage(image));
}

class ProcessTableToolTest : public ::testing::Test {
 protected:
  // Writes an executable shell script.
  std::string script(const std::string& dir, const std::string& name,
                     const std::string& body) {
    std::filesystem::create_directories(dir_.Path(dir));
    std::string path = dir_.Path(dir + "/" + name);
    dir_.WriteFile(dir + "/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  ScratchDir dir_;
};

TEST_F(ProcessTableToolTest, FindInPathTakesTheFirstExecutableFile) {
  std::filesystem::create_directories(dir_.Path("a/tool"));
  std::filesystem::create_directories(dir_.Path("b"));
  dir_.WriteFile("b/tool", "#!/bin/sh\n");  // not executable
  std::string wanted = script("c", "tool", "exit 0");
  script("d", "tool", "exit 0");
  ScopedEnv path("PATH", dir_.Path("a") + "::" + dir_.Path("b") + ":" +
                             dir_.Path("c") + ":" + dir_.Path("d"));

  Result<std::string> found = FindInPath("tool");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, wanted);

  Result<std::string> direct = FindInPath(wanted);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, wanted);

  Result<std::string> missing = FindInPath("zv-no-such-tool");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(),
            "exec: \"zv-no-such-tool\": executable file not found in $PATH");
}

TEST_F(ProcessTableToolTest, FindInPathNeverSearchesTheWorkingDirectory) {
  script("cwd", "tool", "exit 0");
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path("cwd"));
  Result<std::string> found = [&] {
    ScopedEnv path("PATH", std::string(":").append(dir_.Path("empty")) + ":");
    return FindInPath("tool");
  }();
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(!found.ok() && found.error().Is(ErrorKind::kNotFound))
      << (found.ok() ? *found : found.error().message());
}

// The system's tools are never taken from PATH, whatever lies first there.
TEST_F(ProcessTableToolTest, SystemToolsComeFromTheSystemDirectories) {
  script("planted", "env", "exit 0");
  const std::string stand_in = script("tools", "systemctl", "exit 0");
  ScopedEnv path("PATH", dir_.Path("planted") + ":/usr/bin:/bin");

  struct Case {
    const char* tool;
    std::optional<std::string> tools_dir;  // kSystemToolsDirEnv
    std::vector<std::string> found;        // any of these; none: an error
  } cases[] = {
      {"env", std::nullopt, {"/usr/bin/env", "/bin/env"}},
      {"systemctl", dir_.Path("tools"), {stand_in}},
      {"env", dir_.Path("tools"), {}},
      {"zv-no-such-tool", std::nullopt, {}},
      {"../planted/env", std::nullopt, {}},
      {"env", "relative/tools", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " in " + c.tools_dir.value_or("-"));
    ScopedEnv tools(kSystemToolsDirEnv, c.tools_dir);
    Result<std::string> found = SystemToolPath(c.tool);
    if (c.found.empty()) {
      EXPECT_FALSE(found.ok()) << *found;
    } else {
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_THAT(c.found, ::testing::Contains(*found));
    }
  }
  ScopedEnv tools(kSystemToolsDirEnv, std::nullopt);
  Result<std::string> missing = SystemToolPath("zv-no-such-tool");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(),
            "exec: \"zv-no-such-tool\": not found in /usr/bin or /bin");
}

TEST_F(ProcessTableToolTest, RunToolPassesArgumentsAsTheyAreAndReportsStatus) {
  script("bin", "print-args", "printf '%s|' \"$@\"");
  script("bin", "fail", "printf 'partial'; exit 3");
  ScopedEnv path("PATH", dir_.Path("bin"));

  std::string out;
  ASSERT_FALSE(RunTool("print-args", {"a b", "", "$HOME", "c;d"}, &out));
  EXPECT_EQ(out, "a b||$HOME|c;d|");

  Error err = RunTool("fail", {}, &out);
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_EQ(out, "partial");
  EXPECT_EQ(RunTool("fail", {}).message(), "exit status 3");

  EXPECT_TRUE(RunTool("zv-no-such-tool", {}, &out).Is(ErrorKind::kNotFound));
}

TEST_F(ProcessTableToolTest, RunToolEndsAToolThatHangsWithWhatItStarted) {
  // The shell's child holds the captured output open: RunTool can only
  // return once it is gone too.
  script("bin", "hang", "printf started; sleep 600; exit 0");
  ScopedEnv path("PATH", dir_.Path("bin") + ":/usr/bin:/bin");

  std::string out;
  Error err = RunTool("hang", {}, &out, std::chrono::milliseconds(300));
  EXPECT_TRUE(err.Is(ErrorKind::kTimedOut)) << err.message();
  EXPECT_EQ(err.message(), "hang did not finish within 300 ms");
}

}  // namespace
}  // namespace zorvane
