// An update's build is renamed into the base directory, never copied: a
// build that lies behind another mount cannot be, even on the same file
// system (same st_dev), and the staging says so with the system's reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "core/swap/binary_swapper.h"
#include "platform/file.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

// Runs `fn` in a child process with a mount namespace of its own, so that
// the mounts it makes vanish with it; returns what it wrote, or why it could
// not run ("skip: ..." when the system does not let it).
std::string InPrivateMounts(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0) {
      out = std::string("skip: unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) !=
               0) {
      out = std::string("skip: private mounts: ") + std::strerror(errno);
    } else {
      out = fn();
    }
    [[maybe_unused]] ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(UpdateStagingTest, ABuildBehindABindMountIsRefusedWithTheSystemsReason) {
  ScratchDir dir;
  const std::string base = dir.Path("base");
  const std::string elsewhere = dir.Path("elsewhere");
  const std::string mounted = JoinPath(base, "incoming");
  ASSERT_FALSE(MakeDirs(base));
  ASSERT_FALSE(MakeDirs(elsewhere));
  ASSERT_FALSE(MakeDirs(mounted));
  dir.WriteFile("elsewhere/build-2", "build-2");
  const std::string source = JoinPath(mounted, "build-2");

  const std::string result = InPrivateMounts([&]() -> std::string {
    if (::mount(elsewhere.c_str(), mounted.c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      return std::string("skip: bind mount: ") + std::strerror(errno);
    }
    LogCapture log;
    BinarySwapper swapper(log.logger(), base);
    Error err = swapper.StageUpdate(source);
    return err ? err.message() : std::string("staged");
  });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
  // The same file system on both sides: only the rename can tell.
  EXPECT_EQ(result, "rename " + source + " " +
                        JoinPath(base, "zorvane-command.new") + ": " +
                        std::strerror(EXDEV));
  EXPECT_EQ(dir.ReadFile("elsewhere/build-2"), "build-2");
}

}  // namespace
}  // namespace zorvane
