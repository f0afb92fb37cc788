// Kills a process that swaps builds of the Command in and rolls them back, in
// a loop, many times at random moments, and checks that the start-up repair
// (finish the install, else restore the previous build) always leaves a
// whole, runnable current binary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logging/log_level.h"
#include "core/logging/log_sink.h"
#include "core/logging/logger.h"
#include "core/recovery.h"
#include "core/swap/binary_swapper.h"
#include "platform/file.h"
#include "platform/posix/posix_error.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace zorvane {
namespace {

// Kills stop at kKills, or once kBudget has passed and at least kMinKills
// were made: under a sanitizer each start of the stepper costs far more.
constexpr int kKills = 200;
constexpr int kMinKills = 30;
constexpr auto kBudget = std::chrono::seconds(8);
// The stepper's steps, in the letters it announces them with.
constexpr std::string_view kSteps = "SAR";

class DiscardSink final : public LogSink {
 public:
  Error Write(std::string_view) override { return {}; }
};

struct Child {
  pid_t pid = -1;
  ScopedFd output;  // the read end of the child's standard output
};

// Starts `exe` with `args`, its standard output into a pipe.
Child Start(const std::string& exe, std::vector<std::string> args) {
  Child child;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return child;
  }
  child.output.Reset(fds[0]);
  ScopedFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::vector<char*> argv;
  std::string exe_arg = exe;
  argv.push_back(exe_arg.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&child.pid, exe.c_str(), &actions, nullptr,
                             argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << exe << ": " << rc;
    child.pid = -1;
  }
  return child;
}

// Everything the child writes until it closes its output.
std::string ReadAll(Child& child) {
  std::string out;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(child.output.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A whole build as the stepper writes it: a script printing "build-...".
::testing::AssertionResult IsWholeBuild(const std::string& path) {
  Result<FileInfo> info = StatFile(path);
  if (!info.ok()) {
    return ::testing::AssertionFailure() << info.error().message();
  }
  if (!info->is_regular || (info->permissions & 0100) == 0) {
    return ::testing::AssertionFailure()
           << path << " is not an executable file";
  }
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    return ::testing::AssertionFailure() << text.error().message();
  }
  constexpr std::string_view kHead = "#!/bin/sh\necho build-";
  if (!text->starts_with(kHead) || !text->ends_with("\n") ||
      text->find('\n', kHead.size()) != text->size() - 1) {
    return ::testing::AssertionFailure() << "torn build: \"" << *text << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Reads the stepper's announcements until it starts `step`; false when it
// stopped writing first.
bool WaitForStep(Child& child, char step) {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(child.output.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    if (c == step) return true;
  }
}

// How long one durable rename takes here; the kills aimed at a step are
// spread over about two of them, however fast the disk is.
std::chrono::microseconds TimeOneRename(const std::string& dir) {
  constexpr int kRenames = 4;
  const std::string a = JoinPath(dir, "timing-a");
  const std::string b = JoinPath(dir, "timing-b");
  Result<File> file = File::Open(a, File::Mode::kCreateTruncate);
  EXPECT_TRUE(file.ok());
  if (file.ok()) {
    EXPECT_FALSE(file->Close());
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRenames; ++i) {
    EXPECT_FALSE(i % 2 == 0 ? RenameReplace(a, b) : RenameReplace(b, a));
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(RemoveFile(a));
  return std::chrono::duration_cast<std::chrono::microseconds>(spent) /
         kRenames;
}

std::string Describe(const BinaryPresence& p) {
  std::string out;
  out += p.current ? "C" : "-";
  out += p.previous ? "P" : "-";
  out += p.staged ? "S" : "-";
  return out;
}

TEST(SwapCrashTest, RepairAfterAnyKillLeavesARunnableCurrent) {
  ScratchDir dir;
  Logger logger(LogLevel::kDebug, std::make_unique<DiscardSink>());
  BinarySwapper swapper(logger, dir.path());
  {
    Result<File> file =
        File::Open(swapper.Paths().current, File::Mode::kCreateTruncate, 0755);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_FALSE(file->Write("#!/bin/sh\necho build-first\n"));
    ASSERT_FALSE(file->Close());
  }
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto max_delay =
      std::clamp(2 * TimeOneRename(dir.path()), std::chrono::microseconds(1000),
                 std::chrono::microseconds(20000));
  std::uniform_int_distribution<int64_t> delay_us(0, max_delay.count());
  // How often each set of files was found after a kill, for the record.
  std::map<std::string, int> seen;

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kKills; ++i) {
    if (i >= kMinKills && std::chrono::steady_clock::now() - start > kBudget) {
      break;
    }
    SCOPED_TRACE("round " + std::to_string(i));
    Child child = Start(ZV_SWAP_STEPPER_EXE, {dir.path()});
    ASSERT_GT(child.pid, 0);
    // Each step in turn.
    const char target = kSteps[i % kSteps.size()];
    const bool reached = WaitForStep(child, target);
    if (reached) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    }
    ::kill(child.pid, SIGKILL);
    const int status = Reap(child.pid);
    ASSERT_TRUE(reached) << "swap-stepper never reached step " << target;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "swap-stepper ended by itself, status " << status;

    const BinaryPresence presence = swapper.InspectBinaries();
    ++seen[Describe(presence)];
    // What the Core's start does with these files (no crashes counted).
    RepairMissingCurrent(DecideRecovery(presence, 0), swapper, logger);
    ASSERT_TRUE(IsWholeBuild(swapper.Paths().current));
  }

  std::string summary;
  for (const auto& [files, count] : seen) {
    summary += files + "=" + std::to_string(count) + " ";
  }
  RecordProperty("files_after_kill", summary);
  std::cout << "[          ] files after kill: " << summary << "\n";

  // The build left in place really runs.
  Child run = Start(swapper.Paths().current, {});
  ASSERT_GT(run.pid, 0);
  const std::string printed = ReadAll(run);
  const int status = Reap(run.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(printed.starts_with("build-")) << printed;
}

}  // namespace
}  // namespace zorvane
