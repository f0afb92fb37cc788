// The pipe server with real clients on the platform's pipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

std::string UniquePipeName() {
  static std::atomic<int> counter{0};
  return "zv-ipc-" + std::to_string(CurrentProcessId()) + "-" +
         std::to_string(counter++);
}

// A client speaking raw bytes, to provoke what a well-behaved one never
// sends.
class RawClient {
 public:
  explicit RawClient(const std::string& name) {
    auto conn = DialPipe(name, seconds(5));
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (conn.ok()) conn_ = std::move(conn).value();
  }
  void Send(std::string_view bytes) {
    ASSERT_FALSE(conn_->Write(bytes, seconds(5)));
  }
  // Reads until `count` lines arrived or the peer closed.
  std::string ReadLines(int count, milliseconds limit = milliseconds(5000)) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::count(got.begin(), got.end(), '\n') < count) {
      auto left = std::chrono::duration_cast<milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= milliseconds::zero()) break;
      auto n = conn_->Read(buffer, sizeof buffer, left);
      if (!n.ok() || *n == 0) break;
      got.append(buffer, *n);
    }
    return got;
  }
  // True once the server has closed the connection.
  bool ClosedByServer(milliseconds limit = milliseconds(5000)) {
    char buffer[64];
    auto n = conn_->Read(buffer, sizeof buffer, limit);
    return !n.ok() && n.error().Is(ErrorKind::kClosed);
  }
  PipeConnection& conn() { return *conn_; }

 private:
  std::unique_ptr<PipeConnection> conn_;
};

class IpcServerTest : public ::testing::Test {
 protected:
  void StartServer(IpcServerOptions options = {}) {
    options.pipe_name = name_;
    server_ = std::make_unique<IPCServer>(log_.logger(), supervisor_, clock_,
                                          options);
    ASSERT_FALSE(server_->Start());
  }

  std::string name_ = UniquePipeName();
  ManualClock clock_;
  LogCapture log_;
  IdleIpcSupervisor supervisor_{"9.9.9"};
  std::unique_ptr<IPCServer> server_;
};

TEST_F(IpcServerTest, AnswersLinesInOrderHoweverTheyArrive) {
  StartServer();
  EXPECT_TRUE(log_.HasPrefix("info: [CORE] IPC server started on "));
  RawClient client(name_);
  client.Send("{\"type\":\"PING\"}\n{\"type\":\"STATUS\"}\n");
  EXPECT_EQ(
      client.ReadLines(2),
      "{\"type\":\"PONG\"}\n{\"type\":\"STATUS\",\"version\":\"9.9.9\"}\n");
  client.Send("{\"ty");
  client.Send("pe\":\"PI");
  client.Send("NG\"}\r\n");
  EXPECT_EQ(client.ReadLines(1), "{\"type\":\"PONG\"}\n");
  EXPECT_TRUE(server_->IsHealthy());
}

TEST_F(IpcServerTest, InvalidLinesGetNoReplyAndKeepTheConnection) {
  StartServer();
  RawClient client(name_);
  client.Send("\n");
  client.Send("not json\n");
  client.Send("{\"type\":\"PING\",\"epoch\":1.5}\n");
  client.Send("{\"type\":\"APPLY_UPDATE\",\"path\":\"/x\"}\n");
  EXPECT_EQ(client.ReadLines(1), "{\"type\":\"BUSY\"}\n");
  int invalid = 0;
  for (const std::string& m : log_.Messages()) {
    if (m.rfind("warning: [CORE] IPC invalid JSON: ", 0) == 0) ++invalid;
  }
  EXPECT_EQ(invalid, 3);
  EXPECT_TRUE(log_.Has(
      "warning: [CORE] Update rejected: Core is busy (state=GRACE_WINDOW)"));
}

TEST_F(IpcServerTest, DisconnectsSilentAndRudeClients) {
  IpcServerOptions options;
  options.read_deadline = milliseconds(300);
  options.max_line = 1024;
  StartServer(options);

  RawClient silent(name_);
  EXPECT_TRUE(silent.ClosedByServer());
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Has("debug: [CORE] IPC read error: i/o timeout"); }));

  // A line that never ends, sent in pieces within the deadline.
  RawClient endless(name_);
  std::string chunk(600, 'x');
  endless.Send(chunk);
  endless.Send(chunk);
  EXPECT_TRUE(endless.ClosedByServer());
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Has(
        "warning: [CORE] IPC line longer than 1024 bytes, closing connection");
  }));

  // The server still serves others.
  RawClient polite(name_);
  polite.Send("{\"type\":\"PING\"}\n");
  EXPECT_EQ(polite.ReadLines(1), "{\"type\":\"PONG\"}\n");
}

TEST_F(IpcServerTest, StopClosesTheNewestConnectionAndIsIdempotent) {
  StartServer();
  RawClient older(name_);
  older.Send("{\"type\":\"PING\"}\n");
  ASSERT_EQ(older.ReadLines(1), "{\"type\":\"PONG\"}\n");
  RawClient newest(name_);
  newest.Send("{\"type\":\"PING\"}\n");
  ASSERT_EQ(newest.ReadLines(1), "{\"type\":\"PONG\"}\n");
  server_->Stop();
  server_->Stop();
  EXPECT_TRUE(newest.ClosedByServer());
  // The older one is not closed by Stop; its handler ends at its next line
  // (served when the handler was already waiting for it) or its deadline.
  older.Send("{\"type\":\"PING\"}\n");
  std::string last = older.ReadLines(1);
  EXPECT_TRUE(last.empty() || last == "{\"type\":\"PONG\"}\n") << last;
  EXPECT_TRUE(older.ClosedByServer());
  // The name is free once the listener's last call has returned.
  EXPECT_TRUE(
      WaitUntil([&] { return !DialPipe(name_, milliseconds(200)).ok(); }));
}

TEST_F(IpcServerTest, ManyClientsAtOnceEachGetTheirReplies) {
  StartServer();
  constexpr int kClients = 50;
  constexpr int kPings = 20;
  std::atomic<int> pongs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      auto conn = DialPipe(name_, seconds(20));
      if (!conn.ok()) return;
      for (int p = 0; p < kPings; ++p) {
        if ((*conn)->Write("{\"type\":\"PING\"}\n", seconds(5))) return;
        Result<std::string> got = ReadPipeLine(**conn, seconds(5));
        if (!got.ok()) return;
        if (*got == "{\"type\":\"PONG\"}\n") ++pongs;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pongs.load(), kClients * kPings);
}

}  // namespace
}  // namespace zorvane
