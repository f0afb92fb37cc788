// Kills a process that saves the state record in a tight loop, many times at
// random moments, and checks that the file always holds one whole record
// and that no record is ever lost to an older one.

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
#include <random>
#include <string>
#include <thread>

#include "core/state/state_manager.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/posix/posix_error.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace zorvane {
namespace {

// Kills stop at kKills, or once kBudget has passed and at least kMinKills
// were made: under a sanitizer each start of the saver costs far more.
constexpr int kKills = 300;
constexpr int kMinKills = 40;
constexpr auto kBudget = std::chrono::seconds(8);
constexpr auto kPatience = std::chrono::seconds(10);

struct Saver {
  pid_t pid = -1;
  ScopedFd output;  // the read end of its standard output
};

Saver StartSaver(const std::string& dir) {
  Saver saver;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return saver;
  }
  saver.output.Reset(fds[0]);
  ScopedFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::string exe = ZV_STATE_SAVER_EXE;
  std::string dir_arg = dir;
  char* argv[] = {exe.data(), dir_arg.data(), nullptr};
  const int rc =
      posix_spawn(&saver.pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << exe << ": " << rc;
    saver.pid = -1;
  }
  return saver;
}

// Blocks until the saver has loaded the file and is about to save; false
// when it ended first.
bool WaitUntilReady(Saver& saver) {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(saver.output.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

// SIGKILLs the saver and reaps it. False, with a failure, when it had
// already ended by itself: the saver only stops when a load or save fails.
bool KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  ADD_FAILURE() << "state-saver ended by itself, status " << status;
  return false;
}

// Polls real time: the child runs on its own clock and nothing else tells
// when it got somewhere.
template <typename Pred>
bool PollUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Reads the file and checks it is one whole record of the saver.
::testing::AssertionResult ReadRecord(const std::string& path,
                                      PersistentState* state) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    return ::testing::AssertionFailure() << text.error().message();
  }
  *state = PersistentState();
  if (Error err = DecodeState(*text, state)) {
    return ::testing::AssertionFailure()
           << err.message() << " in \"" << *text << "\"";
  }
  if (EncodeState(*state) != *text) {
    return ::testing::AssertionFailure() << "not as written: " << *text;
  }
  const int64_t epoch = state->CoreEpoch;
  if (state->Command.PID != epoch || state->Command.Epoch != epoch ||
      state->Command.Version !=
          std::string("v").append(std::to_string(epoch))) {
    return ::testing::AssertionFailure() << "mixed record: " << *text;
  }
  return ::testing::AssertionSuccess();
}

// How long one save takes on this disk (its two flushes dominate), so that
// the kills can be spread over whole saves however fast the disk is.
std::chrono::microseconds TimeOneSave(const std::string& dir) {
  constexpr int kSaves = 4;
  StateManager state(dir, RealClock());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSaves; ++i) {
    state.IncrementEpoch();
    EXPECT_FALSE(state.Save());
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now() - start) /
         kSaves;
}

TEST(StateCrashTest, KilledSaverAlwaysLeavesAWholeRecord) {
  ScratchDir dir;
  const std::string path = JoinPath(dir.path(), "core-state.json");
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  ASSERT_FALSE(MakeDirs(JoinPath(dir.path(), "timing")));
  const auto save_time = TimeOneSave(JoinPath(dir.path(), "timing"));
  // Kills land anywhere in the first two saves of a run.
  const auto max_delay =
      std::clamp(2 * save_time, std::chrono::microseconds(1000),
                 std::chrono::microseconds(40000));
  std::uniform_int_distribution<int64_t> delay_us(0, max_delay.count());

  const auto start = std::chrono::steady_clock::now();
  int64_t last_epoch = 0;
  int kills = 0;
  for (; kills < kKills; ++kills) {
    const int i = kills;
    if (i >= kMinKills && std::chrono::steady_clock::now() - start > kBudget) {
      break;
    }
    Saver saver = StartSaver(dir.path());
    ASSERT_GT(saver.pid, 0);
    const bool ready = WaitUntilReady(saver);
    if (ready) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    }
    ASSERT_TRUE(KillAndReap(saver.pid)) << "round " << i;
    ASSERT_TRUE(ready) << "round " << i;
    // Until a first save went through, there is no file yet.
    if (last_epoch == 0 && !FileExists(path)) continue;

    PersistentState state;
    ASSERT_TRUE(ReadRecord(path, &state)) << "round " << i;
    ASSERT_GE(state.CoreEpoch, last_epoch) << "round " << i;
    last_epoch = state.CoreEpoch;
  }

  std::cout << "[          ] " << kills << " kills, epoch " << last_epoch
            << "\n";

  // One more run, left alone until it has saved again: it goes on from the
  // record that the kills left.
  Saver saver = StartSaver(dir.path());
  ASSERT_GT(saver.pid, 0);
  const bool advanced = PollUntil([&] {
    PersistentState state;
    return ReadRecord(path, &state) && state.CoreEpoch > last_epoch + 1;
  });
  ASSERT_TRUE(KillAndReap(saver.pid));
  EXPECT_TRUE(advanced) << "epoch stayed at " << last_epoch;
  PersistentState state;
  ASSERT_TRUE(ReadRecord(path, &state));
  EXPECT_GT(state.CoreEpoch, last_epoch + 1);
}

}  // namespace
}  // namespace zorvane
