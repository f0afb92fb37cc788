// The Linux side of the pipe: an abstract socket, peers known by their
// credentials, the name held by a process only while it lives.

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "platform/pipe.h"
#include "platform/posix/peer_policy.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr milliseconds kPrompt{10000};
constexpr uid_t kNobody = 65534;

std::string UniquePipeName() {
  static std::atomic<int> counter{0};
  return "zv-posix-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++);
}

// A socket connected (or bound) to the abstract name, made with system calls
// only, so that it is safe in a child forked from this threaded process.
int RawSocket(const std::string& name, bool listen) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  int rc = listen ? (::bind(fd, a, length) == 0 ? ::listen(fd, 1) : -1)
                  : ::connect(fd, a, length);
  if (rc != 0) {
    ::close(fd);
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

TEST(PosixPipeTest, NameIsAnAbstractSocketWithoutAFile) {
  const std::string name = UniquePipeName();
  auto listener = ListenPipe(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message();

  std::ifstream table("/proc/net/unix");
  std::string line;
  bool listed = false;
  while (std::getline(table, line)) {
    if (line.size() > name.size() + 1 &&
        line.compare(line.size() - name.size() - 1, std::string::npos,
                     "@" + name) == 0) {
      listed = true;
    }
  }
  EXPECT_TRUE(listed) << "@" << name << " not in /proc/net/unix";
  EXPECT_NE(::access(name.c_str(), F_OK), 0);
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
    Child child([&]() -> int {
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) return 2;
      int fd = RawSocket(name_, false);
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

  const std::string name_ = UniquePipeName();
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

TEST_F(PosixPipePeerTest, AnotherUserIsNotAllowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can run a client as another user";
  }
  ExpectPeerOfChild(kNobody, false);
}

TEST(PosixPipeTest, NameHeldByAnotherProcessIsInUseUntilItEnds) {
  const std::string name = UniquePipeName();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Child holder([&]() -> int {
    int fd = RawSocket(name, true);
    char ok = fd >= 0 ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1) return 1;
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1') << "the child could not bind @" << name;

  auto refused = ListenPipe(name);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kPipeInUse));
  EXPECT_THAT(refused.error().message(), HasSubstr("Address already in use"));
  EXPECT_THAT(refused.error().message(), HasSubstr("@" + name));

  // The name dies with the process that held it: nothing is left behind.
  ::kill(holder.pid(), SIGKILL);
  holder.Wait();
  auto listener = ListenPipe(name);
  EXPECT_TRUE(listener.ok()) << listener.error().message();
}

}  // namespace
}  // namespace zorvane
