// The Linux side of the pipe: a socket file in a directory closed to other
// users, peers known by their credentials, the name held by a process only
// while it lives.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/pipe.h"
#include "platform/posix/peer_policy.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unique_pipe_name.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr milliseconds kPrompt{10000};
constexpr uid_t kNobody = 65534;

// A socket connected to `path`, or, when `lock` is given, bound there under
// the listener's lock file `lock`. Both paths are built by the caller, so
// that this makes system calls only and is safe in a child forked from
// this threaded process. -1 with errno set on failure.
int RawSocket(const std::string& path, const std::string* lock = nullptr) {
  if (lock != nullptr) {
    int lock_fd = ::open(lock->c_str(), O_RDWR | O_CREAT, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  int rc = lock != nullptr
               ? (::bind(fd, a, sizeof addr) == 0 ? ::listen(fd, 1) : -1)
               : ::connect(fd, a, sizeof addr);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A forked child that runs `body` and exits with its result; the parent
// sees its pid and reaps it.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(body());
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t pid() const { return pid_; }
  // The child's exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(PosixPipeTest, RuntimeDirIsTheOverrideOrOneOfTheUsers) {
  struct Case {
    const char* override_dir;
    uint32_t euid;
    const char* xdg;
    const char* dir;
  } cases[] = {
      {"/srv/zv", 0, "/run/user/0", "/srv/zv"},
      {"", 0, "/run/user/0", "/run/zorvane"},
      {"", 0, "", "/run/zorvane"},
      {"", 1000, "/run/user/1000", "/run/user/1000/zorvane"},
      {"", 1000, "", "/tmp/zorvane-1000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PipeRuntimeDirFor(c.override_dir, c.euid, c.xdg), c.dir)
        << c.override_dir << " " << c.euid << " " << c.xdg;
  }
}

TEST(PosixPipeTest, NameIsASocketFileInARuntimeDirOnlyItsUserCanEnter) {
  ScratchDir scratch;
  const std::string dir = scratch.Path("run");
  ScopedEnv env("ZORVANE_RUNTIME_DIR", dir);
  const std::string name = UniquePipeName("zv-posix-test");
  const std::string path = dir + "/" + name;
  EXPECT_EQ(PipeDisplayName(name), path);
  {
    auto listener = ListenPipe(name);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    auto client = DialPipe(name, kPrompt);
    EXPECT_TRUE(client.ok()) << client.error().message();
  }
  // Gone with its listener; a dial finds nobody.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  auto client = DialPipe(name, kPrompt);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(ErrorKind::kNotFound))
      << client.error().message();

  // A directory others may enter is closed to them by the next listener.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto listener = ListenPipe(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(PosixPipeTest, NamesThatAreNotPlainFileNamesAreRefused) {
  for (const std::string& name :
       {std::string("../escape"), std::string("a/b"), std::string(".."),
        std::string(""), std::string("nul\0byte", 8)}) {
    auto listener = ListenPipe(name);
    EXPECT_FALSE(listener.ok()) << name;
    auto client = DialPipe(name, kPrompt);
    EXPECT_FALSE(client.ok()) << name;
  }
}

TEST(PosixPipeTest, ADirectoryAnotherUserControlsIsNeverTrusted) {
  ScratchDir scratch;
  const std::string dir = scratch.Path("run");
  ScopedEnv env("ZORVANE_RUNTIME_DIR", dir);
  const std::string name = UniquePipeName("zv-posix-test");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

  // Writable by all: whatever socket lies there may be anyone's.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto client = DialPipe(name, kPrompt);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(ErrorKind::kAccessDenied))
      << client.error().message();

  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  auto listener = ListenPipe(name);
  ASSERT_FALSE(listener.ok());
  EXPECT_TRUE(listener.error().Is(ErrorKind::kAccessDenied))
      << listener.error().message();
  EXPECT_THAT(listener.error().message(), HasSubstr("belongs to uid 65534"));
  client = DialPipe(name, kPrompt);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(ErrorKind::kAccessDenied))
      << client.error().message();
}

TEST(PeerPolicyTest, ServesRootAndItsOwnUserOnly) {
  struct Case {
    std::optional<uid_t> peer;
    uid_t own;
    bool allowed;
  } cases[] = {
      {1000, 1000, true},           // the server's own user
      {0, 1000, true},              // root
      {0, 0, true},                 // root serving root
      {1001, 1000, false},          // another user
      {kNobody, 0, false},          // anyone else, for a root server
      {1000, 0, false},             // a user, for a root server
      {std::nullopt, 1000, false},  // the system could not tell
      {std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPeerAllowed(c.peer, c.own), c.allowed)
        << "peer " << (c.peer ? std::to_string(*c.peer) : "unknown") << ", own "
        << c.own;
  }
}

class PosixPipePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = ListenPipe(name_);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(*listener);
  }

  // Forks a child that connects, as user `uid` when given, and stays
  // connected until the server closes, and checks what Accept tells of it.
  void ExpectPeerOfChild(std::optional<uid_t> uid, bool allowed) {
    const std::string path = PipeDisplayName(name_);
    Child child([&]() -> int {
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) return 2;
      int fd = RawSocket(path);
      if (fd < 0) return 3;
      char byte;
      while (::read(fd, &byte, 1) > 0) {
      }
      return 0;
    });
    ASSERT_GT(child.pid(), 0);
    auto server = listener_->Accept();
    ASSERT_TRUE(server.ok()) << server.error().message();
    PipePeer peer = (*server)->peer();
    EXPECT_EQ(peer.pid, child.pid());
    EXPECT_EQ(peer.uid, static_cast<int64_t>(uid.value_or(::geteuid())));
    EXPECT_EQ(peer.allowed, allowed);
    (*server)->Close();
    EXPECT_EQ(child.Wait(), 0);
  }

  const std::string name_ = UniquePipeName("zv-posix-test");
  std::unique_ptr<PipeListener> listener_;
};

TEST_F(PosixPipePeerTest, OwnUserIsAllowed) {
  auto client = DialPipe(name_, kPrompt);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = listener_->Accept();
  ASSERT_TRUE(server.ok()) << server.error().message();
  for (const PipePeer& peer : {(*server)->peer(), (*client)->peer()}) {
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, static_cast<int64_t>(::geteuid()));
    EXPECT_TRUE(peer.allowed);
  }
  ExpectPeerOfChild(std::nullopt, true);
}

TEST_F(PosixPipePeerTest, AnotherUserCanNeitherReachNorClaimTheName) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can run a client as another user";
  }
  const std::string path = PipeDisplayName(name_);
  const std::string other = PipeDisplayName(UniquePipeName("zv-posix-test"));
  const std::string other_lock = other + ".lock";
  Child child([&]() -> int {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
    if (RawSocket(path) >= 0 || errno != EACCES) return 3;
    if (RawSocket(other, &other_lock) >= 0 || errno != EACCES) return 4;
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
}

TEST(PosixPipeTest, NameHeldByAnotherProcessIsInUseUntilItEnds) {
  const std::string name = UniquePipeName("zv-posix-test");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = PipeDisplayName(name);
  const std::string lock = path + ".lock";
  Child holder([&]() -> int {
    int fd = RawSocket(path, &lock);
    char ok = fd >= 0 ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1) return 1;
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1') << "the child could not bind " << path;

  auto refused = ListenPipe(name);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kPipeInUse));
  EXPECT_THAT(refused.error().message(), HasSubstr("Address already in use"));
  EXPECT_THAT(refused.error().message(), HasSubstr(path));

  // The claim dies with the process that held it; the socket file it left
  // is replaced by the next listener.
  ::kill(holder.pid(), SIGKILL);
  holder.Wait();
  ASSERT_EQ(::access(path.c_str(), F_OK), 0) << "no file left by the holder";
  auto listener = ListenPipe(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto client = DialPipe(name, kPrompt);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ((*server)->peer().pid, ::getpid());
}

}  // namespace
}  // namespace zorvane
