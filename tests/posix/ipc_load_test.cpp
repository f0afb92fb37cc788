// Many more clients at once than the server serves, well-behaved and not:
// those beyond the bound are turned away and come back, every PING is
// answered, and once they have gone the server holds no more threads or
// descriptors than before they came.

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ipc/ipc_server.h"
#include "platform/system.h"
#include "tests/support/idle_ipc_supervisor.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pipe_lines.h"
#include "tests/support/wait_until.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}
int Threads() { return CountEntries("/proc/self/task"); }
int Descriptors() { return CountEntries("/proc/self/fd"); }

TEST(IpcLoadTest, ManyClientsGoodAndBadLeaveNothingBehind) {
  ManualClock clock;
  LogCapture log(LogLevel::kInfo);
  IdleIpcSupervisor supervisor;
  IpcServerOptions options;
  options.pipe_name = "zv-load-" + std::to_string(CurrentProcessId());
  options.read_deadline = milliseconds(500);
  options.max_line = 4096;
  IPCServer server(log.logger(), supervisor, clock, options);
  ASSERT_FALSE(server.Start());
  // Settle the server's own threads and descriptors first.
  { auto warm = DialPipe(options.pipe_name, seconds(5)); }
  ASSERT_TRUE(WaitUntil([&] { return Threads() > 0; }));
  std::this_thread::sleep_for(milliseconds(100));
  const int threads_before = Threads();
  const int fds_before = Descriptors();

  constexpr int kPingers = 200;
  constexpr int kPings = 10;
  // A client turned away finds its connection closed before the first reply
  // and dials again, as the Command's client does.
  constexpr int kAttempts = 10000;
  std::atomic<int> pongs{0};
  std::atomic<int> turned_away{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kPingers; ++i) {
    clients.emplace_back([&] {
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto conn = DialPipe(options.pipe_name, seconds(30));
        if (!conn.ok()) return;
        int answered = 0;
        for (; answered < kPings; ++answered) {
          if ((*conn)->Write("{\"type\":\"PING\"}\n", seconds(10))) break;
          Result<std::string> got = ReadPipeLine(**conn, seconds(10));
          if (!got.ok() || *got != "{\"type\":\"PONG\"}\n") break;
        }
        pongs += answered;
        if (answered > 0) return;
        ++turned_away;
        std::this_thread::yield();
      }
    });
  }
  auto misbehave = [&](std::string bytes) {
    clients.emplace_back([&, bytes] {
      auto conn = DialPipe(options.pipe_name, seconds(30));
      if (!conn.ok()) return;
      if (!bytes.empty()) (*conn)->Write(bytes, seconds(10)).Ignore();
      char buffer[64];
      // Until the server closes it: after a deadline or the long line.
      while (true) {
        auto n = (*conn)->Read(buffer, sizeof buffer, seconds(10));
        if (!n.ok() || *n == 0) return;
      }
    });
  };
  for (int i = 0; i < 10; ++i) misbehave("garbage\n{\"type\":\n[1,2]\n");
  for (int i = 0; i < 5; ++i) misbehave(std::string(8192, 'x'));
  for (int i = 0; i < 10; ++i) misbehave("");
  for (auto& t : clients) t.join();

  EXPECT_EQ(pongs.load(), kPingers * kPings)
      << turned_away.load() << " connections turned away";
  EXPECT_TRUE(WaitUntil([&] {
    return Threads() <= threads_before && Descriptors() <= fds_before;
  })) << "threads "
      << Threads() << " (before " << threads_before << "), fds "
      << Descriptors() << " (before " << fds_before << ")";
}

}  // namespace
}  // namespace zorvane
