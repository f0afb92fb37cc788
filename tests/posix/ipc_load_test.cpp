// Many clients at once, well-behaved and not: every PING is answered, and
// once they have gone the server holds no more threads or descriptors than
// before they came.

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
  std::atomic<int> pongs{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kPingers; ++i) {
    clients.emplace_back([&] {
      auto conn = DialPipe(options.pipe_name, seconds(30));
      if (!conn.ok()) return;
      for (int p = 0; p < kPings; ++p) {
        if ((*conn)->Write("{\"type\":\"PING\"}\n", seconds(10))) return;
        Result<std::string> got = ReadPipeLine(**conn, seconds(10));
        if (!got.ok()) return;
        if (*got == "{\"type\":\"PONG\"}\n") ++pongs;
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

  EXPECT_EQ(pongs.load(), kPingers * kPings);
  EXPECT_TRUE(WaitUntil([&] {
    return Threads() <= threads_before && Descriptors() <= fds_before;
  })) << "threads "
      << Threads() << " (before " << threads_before << "), fds "
      << Descriptors() << " (before " << fds_before << ")";
}

}  // namespace
}  // namespace zorvane
