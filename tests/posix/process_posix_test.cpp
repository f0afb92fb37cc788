// The POSIX process backend against real shell scripts that leave a child
// holding their output, as scripts that start something in the background
// do: taking the output, ending a contained tree, and the version probe and
// the tool runner on top of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process_launcher.h"
#include "core/version_probe.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kProbeLimit = seconds(2);
// How long a call that should return at once may take before the test gives
// up on it and releases it: a bound against hanging, not a speed goal.
constexpr auto kCallBound = seconds(20);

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

// Ended: gone, or a zombie that its new parent has not reaped yet.
bool ProcessEnded(int64_t pid) {
  std::optional<char> state = ProcessState(pid);
  return !state || *state == 'Z';
}

bool IsSleepOrShell(int64_t pid) {
  Result<std::string> stat =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.ok() && (stat->find("(sleep)") != std::string::npos ||
                       stat->find("(sh)") != std::string::npos);
}

class HeldOutputTest : public ::testing::Test {
 protected:
  void TearDown() override { killChildren(); }

  // An executable shell script `name` in the scratch directory.
  std::string script(const std::string& name, const std::string& body) {
    dir_.WriteFile(name, "#!/bin/sh\n" + body + "\n");
    std::string path = dir_.Path(name);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Shell lines that start `background` (a command ending in "&") and write
  // its pid to a file of this test, which childPid then reads.
  std::string startChild(const std::string& background) {
    pid_files_.push_back(
        dir_.Path("child" + std::to_string(pid_files_.size()) + ".pid"));
    return background + "\necho $! > " + pid_files_.back() + "\n";
  }

  // The pid a script wrote to `file`, once it has written the whole line.
  int64_t pidIn(const std::string& file) {
    std::string text;
    EXPECT_TRUE(WaitUntil([&] {
      Result<std::string> read = ReadWholeFile(file);
      text = read.ok() ? *read : "";
      return !text.empty() && text.back() == '\n';
    })) << file;
    return text.empty() ? 0 : std::stoll(text);
  }
  int64_t childPid() { return pidIn(pid_files_.back()); }

  // Runs `call` on a thread and waits for it at most kCallBound. A call
  // still blocked then is released by ending the children the scripts
  // started, so that the test fails instead of hanging.
  bool returnsWhileChildrenRun(const std::function<void()>& call) {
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
                    << " s, while children held pipes";
      killChildren();
    }
    thread->join();
    return returned;
  }

  // Ends what the scripts left running; the name check keeps a reused id
  // from costing someone else a process.
  void killChildren() {
    for (const std::string& file : pid_files_) {
      Result<std::string> text = ReadWholeFile(file);
      if (!text.ok() || text->empty()) continue;
      int64_t pid = std::stoll(*text);
      if (pid > 1 && IsSleepOrShell(pid)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }

  std::unique_ptr<Process> start(const std::string& program, bool contain) {
    ProcessSpec spec;
    spec.program = program;
    spec.capture_stdout = true;
    spec.capture_stderr = true;
    spec.new_process_group = true;
    spec.contain = contain;
    auto process = StartProcess(spec);
    EXPECT_TRUE(process.ok()) << process.error().message();
    return process.ok() ? std::move(process).value() : nullptr;
  }

  ScratchDir dir_;
  std::vector<std::string> pid_files_;
};

TEST_F(HeldOutputTest, ProbeVersionReturnsWhileAChildHoldsTheOutput) {
  struct Case {
    const char* name;
    std::string background;
    // A child in the probe's group ends with the probe; one that made a
    // session of its own is beyond it, and shows that the probe did not
    // wait for the pipe's end.
    bool child_ends;
  } cases[] = {
      {"a child in the probe's group", "sleep 1000 &", true},
      // The probe goes on only once the child has left its group.
      {"a child in a session of its own",
       "setsid sh -c 'echo $$ > " + dir_.Path("left") +
           "; exec sleep 1000' &\n"
           "while [ ! -s " +
           dir_.Path("left") + " ]; do sleep 0.01; done",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string probe =
        script("zorvane-command", startChild(c.background) +
                                      "echo 'zorvane-command version 1.2.3'");
    LogCapture log;
    std::string version;
    ASSERT_TRUE(returnsWhileChildrenRun([&] {
      version = ProbeVersion(SystemProcessLauncher(), log.logger(), probe,
                             kProbeLimit);
    }));
    EXPECT_EQ(version, "1.2.3") << log.Dump();
    int64_t child = childPid();
    if (c.child_ends) {
      EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
    } else {
      EXPECT_FALSE(ProcessEnded(child));
    }
  }
}

TEST_F(HeldOutputTest, ProbeVersionEndsAProbeThatNeverExitsWithItsTree) {
  std::string leader_file = dir_.Path("leader.pid");
  std::string probe =
      script("zorvane-command", startChild("sleep 1000 &") + "echo $$ > " +
                                    leader_file +
                                    "\necho 'zorvane-command version 1.2.3'\n"
                                    "exec sleep 1000");
  LogCapture log;
  std::string version;
  ASSERT_TRUE(returnsWhileChildrenRun([&] {
    version =
        ProbeVersion(SystemProcessLauncher(), log.logger(), probe, kProbeLimit);
  }));
  EXPECT_EQ(version, "unknown");
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_THAT(log.Messages()[0],
              StartsWith("debug: [CORE] Could not extract version from "
                         "binary: wait "));
  EXPECT_THAT(log.Messages()[0], HasSubstr("timed out"));
  // The probe itself is reaped, and its child ends with it.
  EXPECT_EQ(ProcessState(pidIn(leader_file)), std::nullopt);
  int64_t child = childPid();
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
}

TEST_F(HeldOutputTest, TakingTheOutputAfterTheEndDoesNotWaitForAChild) {
  struct Case {
    const char* name;
    std::string body;
    std::string out;
    std::string err;
  } cases[] = {
      {"a line on each stream", "echo out\necho err >&2", "out\n", "err\n"},
      // More than the pipe holds: read while the script runs, not only at
      // the end.
      {"much output", "head -c 1000000 /dev/zero | tr '\\0' x\necho err >&2",
       std::string(1000000, 'x'), "err\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not contained: nothing ends the child, which holds both pipes.
    auto process =
        start(script("prints", startChild("sleep 1000 &") + c.body), false);
    ASSERT_NE(process, nullptr);
    auto code = process->Wait();
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, 0);
    std::string out, err;
    ASSERT_TRUE(returnsWhileChildrenRun([&] {
      out = process->TakeStdout();
      err = process->TakeStderr();
    }));
    EXPECT_EQ(out.size(), c.out.size());
    EXPECT_TRUE(out == c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(process->TakeStdout(), "");
    EXPECT_FALSE(ProcessEnded(childPid()));
  }
}

TEST_F(HeldOutputTest, DroppingAProcessDoesNotWaitForAChildHoldingItsOutput) {
  auto process =
      start(script("prints", startChild("sleep 1000 &") + "echo out"), false);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->Wait().ok());
  ASSERT_TRUE(returnsWhileChildrenRun([&] { process.reset(); }));
  EXPECT_FALSE(ProcessEnded(childPid()));
}

TEST_F(HeldOutputTest, TerminateTreeEndsTheGroupWhetherTheLeaderRunsOrEnded) {
  struct Case {
    const char* name;
    std::string tail;
    bool leader_exits;
    int64_t code;
  } cases[] = {
      {"leader still running", "exec sleep 1000", false, 128 + SIGKILL},
      {"leader exited", "exit 3", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto process =
        start(script("tree", startChild("sleep 1000 &") + c.tail), true);
    ASSERT_NE(process, nullptr);
    int64_t child = childPid();
    if (c.leader_exits) {
      auto code = process->Wait();
      ASSERT_TRUE(code.ok()) << code.error().message();
      EXPECT_EQ(*code, c.code);
      // Its status is read, but it is not reaped: its id, which is the
      // group's, stays taken until the group has been killed.
      EXPECT_EQ(ProcessState(process->pid()), 'Z');
      EXPECT_FALSE(ProcessEnded(child));
    }
    ASSERT_FALSE(process->TerminateTree());
    EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
    EXPECT_EQ(ProcessState(process->pid()), std::nullopt);
    auto code = process->Wait();
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, c.code);
    EXPECT_FALSE(process->TerminateTree());
  }
}

TEST_F(HeldOutputTest, DroppingAContainedProcessEndsItsTree) {
  auto process = start(
      script("tree", startChild("sleep 1000 &") + "exec sleep 1000"), true);
  ASSERT_NE(process, nullptr);
  int64_t leader = process->pid();
  int64_t child = childPid();
  process.reset();
  EXPECT_EQ(ProcessState(leader), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
}

// The parent of a process, from /proc/PID/stat; 0 once it is gone.
int64_t ParentOf(int64_t pid) {
  Result<std::string> stat =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  return std::atoll(stat->c_str() + close + 4);
}

// A descendant that starts a session of its own leaves the group, and
// TerminateTree misses it. With this process as the reaper it passes here as
// its parent ends; EndOrphanedChildren ends it and then its own child, and
// leaves a process that this process started alone.
TEST_F(HeldOutputTest, WhatLeftTheGroupEndsWithEndOrphanedChildren) {
  ASSERT_FALSE(BecomeChildReaper());
  auto bystander = start(script("bystander", "exec sleep 1000"), true);
  ASSERT_NE(bystander, nullptr);
  const std::string grand_file = dir_.Path("grand.pid");
  pid_files_.push_back(grand_file);
  auto process =
      start(script("tree", startChild("setsid sh -c 'sleep 1000 & echo $! > " +
                                      grand_file + "; exec sleep 1000' &") +
                               "exit 0"),
            true);
  ASSERT_NE(process, nullptr);
  const int64_t escapee = childPid();
  const int64_t grandchild = pidIn(grand_file);
  ASSERT_TRUE(process->Wait().ok());
  ASSERT_FALSE(process->TerminateTree());
  ASSERT_TRUE(WaitUntil([&] { return ParentOf(escapee) == ::getpid(); }))
      << "parent " << ParentOf(escapee);
  EXPECT_FALSE(ProcessEnded(escapee));
  EXPECT_FALSE(ProcessEnded(grandchild));

  Result<int64_t> ended = EndOrphanedChildren();
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_EQ(*ended, 2);
  // Reaped as well: gone, not zombies.
  EXPECT_EQ(ProcessState(escapee), std::nullopt);
  EXPECT_EQ(ProcessState(grandchild), std::nullopt);
  EXPECT_FALSE(bystander->HasExited());

  ended = EndOrphanedChildren();
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_EQ(*ended, 0);
  EXPECT_FALSE(bystander->HasExited());
}

TEST_F(HeldOutputTest, RunToolReturnsWhileAChildHoldsItsOutput) {
  std::filesystem::create_directory(dir_.Path("bin"));
  dir_.WriteFile("bin/tool",
                 "#!/bin/sh\n" + startChild("sleep 1000 &") + "echo listed\n");
  ::chmod(dir_.Path("bin/tool").c_str(), 0755);
  ScopedEnv path("PATH", dir_.Path("bin") + ":/usr/bin:/bin");
  std::string out;
  Error err;
  ASSERT_TRUE(
      returnsWhileChildrenRun([&] { err = RunTool("tool", {}, &out); }));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, "listed\n");
  // What the tool left behind ends with it.
  int64_t child = childPid();
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }));
}

}  // namespace
}  // namespace zorvane

namespace zorvane {
namespace {

// systemd's notification socket speaks for the service: no child of the Core
// is given it, while the rest of the environment is passed on.
TEST(ProcessEnvironmentTest, TheNotificationSocketStaysWithTheCore) {
  ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv other("ZV_PASSED_ON", "yes");
  ProcessSpec spec;
  spec.program = "/usr/bin/env";
  spec.capture_stdout = true;
  spec.env = {{"ZV_ADDED", "1"}};
  auto process = StartProcess(spec);
  ASSERT_TRUE(process.ok()) << process.error().message();
  ASSERT_TRUE((*process)->WaitFor(seconds(30)).ok());
  const std::string out = (*process)->TakeStdout();
  EXPECT_THAT(out, HasSubstr("ZV_PASSED_ON=yes\n"));
  EXPECT_THAT(out, HasSubstr("ZV_ADDED=1\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("NOTIFY_SOCKET")));
}

}  // namespace
}  // namespace zorvane
