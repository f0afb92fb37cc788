// The pipe server with real clients on the platform's pipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "core/ipc/ipc_server.h"
#include "core/service/core_service.h"
#include "platform/system.h"
#include "tests/support/fake_pipe.h"
#include "tests/support/idle_ipc_supervisor.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pipe_lines.h"
#include "tests/support/unique_pipe_name.h"
#include "tests/support/wait_until.h"

#if defined(_WIN32)
#include "platform/win/win_util.h"
#endif

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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

  std::string name_ = UniquePipeName("zv-ipc");
  ManualClock clock_;
  LogCapture log_;
  IdleIpcSupervisor supervisor_{"9.9.9"};
  std::unique_ptr<IPCServer> server_;
};

// True once a new client is served: PING answered with PONG.
bool NewClientIsServed(const std::string& name) {
  auto conn = DialPipe(name, seconds(5));
  if (!conn.ok() || (*conn)->Write("{\"type\":\"PING\"}\n", seconds(5))) {
    return false;
  }
  Result<std::string> got = ReadPipeLine(**conn, seconds(5));
  return got.ok() && *got == "{\"type\":\"PONG\"}\n";
}

// How many connections the server has begun to serve.
int Connected(const LogCapture& log) {
  int n = 0;
  for (const std::string& m : log.Messages()) {
    if (m == "debug: [CORE] Command connected via IPC") ++n;
  }
  return n;
}

constexpr std::string_view kMadeRoom =
    "debug: [CORE] IPC connection closed to make room for a new one: pid=";

TEST_F(IpcServerTest, AnswersLinesInOrderHoweverTheyArrive) {
  StartServer();
  EXPECT_TRUE(
      log_.Has("info: [CORE] IPC server started on " + PipeDisplayName(name_)));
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
  constexpr int kClients = 50;
  IpcServerOptions options;
  options.max_connections = kClients;
  StartServer(options);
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

TEST_F(IpcServerTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  IpcServerOptions options;
  options.max_connections = 3;
  StartServer(options);
  std::vector<std::unique_ptr<RawClient>> served;
  for (int i = 0; i < options.max_connections; ++i) {
    served.push_back(std::make_unique<RawClient>(name_));
    served.back()->Send("{\"type\":\"PING\"}\n");
    ASSERT_EQ(served.back()->ReadLines(1), "{\"type\":\"PONG\"}\n");
  }
  // The clock stands still: each of them asked just now, so none may be
  // closed to make room.
  for (int i = 0; i < 4; ++i) {
    RawClient surplus(name_);
    EXPECT_TRUE(surplus.ClosedByServer()) << "surplus client " << i;
  }
  // One warning for the whole burst: the clock has not moved.
  std::vector<std::string> messages = log_.Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.rfind("warning: ", 0) == 0;
                          }),
            1)
      << log_.Dump();
  EXPECT_TRUE(log_.Has(
      "warning: [CORE] IPC connection refused: 3 connections are served "
      "already"));

  // Those served are served still, and the room one leaves goes to the next.
  for (auto& client : served) {
    client->Send("{\"type\":\"PING\"}\n");
    EXPECT_EQ(client->ReadLines(1), "{\"type\":\"PONG\"}\n");
  }
  served.pop_back();
  EXPECT_TRUE(WaitUntil([&] { return NewClientIsServed(name_); }));
}

// The lock-out of an operator by clients that hold every place without
// asking: keep-alive clients, silent ones and a slow writer.
TEST_F(IpcServerTest, IdleAndSlowClientsInEveryPlaceMakeRoomForANewOne) {
  StartServer();
  // The one idle longest: it asked once, then began a line it never ends.
  RawClient slow(name_);
  slow.Send("{\"type\":\"PING\"}\n");
  ASSERT_EQ(slow.ReadLines(1), "{\"type\":\"PONG\"}\n");
  slow.Send("{\"type\":\"STA");
  clock_.Advance(seconds(1));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 1; i < kMaxIpcConnections; ++i) {
    idle.push_back(std::make_unique<RawClient>(name_));
    if (i % 2 == 0) continue;  // silent since it connected
    idle.back()->Send("{\"type\":\"PING\"}\n");
    ASSERT_EQ(idle.back()->ReadLines(1), "{\"type\":\"PONG\"}\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return Connected(log_) == kMaxIpcConnections; }));
  clock_.Advance(seconds(1));

  EXPECT_TRUE(NewClientIsServed(name_)) << log_.Dump();
  EXPECT_TRUE(slow.ClosedByServer());
  EXPECT_TRUE(log_.Has(std::string(kMadeRoom) +
                       std::to_string(CurrentProcessId()) +
                       " idle for 2000 ms"))
      << log_.Dump();
  // The others were left alone.
  for (auto& client : idle) {
    client->Send("{\"type\":\"PING\"}\n");
    EXPECT_EQ(client->ReadLines(1), "{\"type\":\"PONG\"}\n");
  }
}

TEST_F(IpcServerTest, ServesAgainAfterStop) {
  StartServer();
  RawClient older(name_);
  older.Send("{\"type\":\"PING\"}\n");
  ASSERT_EQ(older.ReadLines(1), "{\"type\":\"PONG\"}\n");
  RawClient newest(name_);
  newest.Send("{\"type\":\"PING\"}\n");
  ASSERT_EQ(newest.ReadLines(1), "{\"type\":\"PONG\"}\n");
  server_->Stop();
  EXPECT_TRUE(newest.ClosedByServer());

  // The older connection, still open, must not keep the name from the new
  // start: the start closes it.
  Error err = server_->Start();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(older.ClosedByServer());
  RawClient after(name_);
  after.Send("{\"type\":\"PING\"}\n{\"type\":\"STATUS\"}\n");
  EXPECT_EQ(
      after.ReadLines(2),
      "{\"type\":\"PONG\"}\n{\"type\":\"STATUS\",\"version\":\"9.9.9\"}\n");
  int starts = 0;
  for (const std::string& m : log_.Messages()) {
    if (m.rfind("info: [CORE] IPC server started on ", 0) == 0) ++starts;
  }
  EXPECT_EQ(starts, 2);
}

TEST_F(IpcServerTest, ASecondServerOnTheNameIsAPipeConflict) {
#if defined(_WIN32)
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  }
#endif
  StartServer();
  IPCServer second(log_.logger(), supervisor_, clock_,
                   IpcServerOptions{.pipe_name = name_});
  Error err = second.Start();
  EXPECT_TRUE(err.Is(ErrorKind::kPipeInUse)) << err.message();
  EXPECT_TRUE(isPipeConflictError(err));
  EXPECT_TRUE(NewClientIsServed(name_));
}

// A start claims the pipe before it changes anything, and serves on the
// same claim later; a claim that is let go frees the name.
TEST_F(IpcServerTest, AClaimedPipeIsHeldUntilServedOrLetGo) {
#if defined(_WIN32)
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  }
#endif
  IpcServerOptions options{.pipe_name = name_};
  IPCServer second(log_.logger(), supervisor_, clock_, options);
  {
    IPCServer first(log_.logger(), supervisor_, clock_, options);
    ASSERT_FALSE(first.Claim());
    Error err = second.Claim();
    EXPECT_TRUE(err.Is(ErrorKind::kPipeInUse)) << err.message();
    EXPECT_TRUE(first.Claim());  // claimed once only
    ASSERT_FALSE(first.Start());
    EXPECT_TRUE(NewClientIsServed(name_));
  }  // its accept thread has ended and let the name go

  IPCServer third(log_.logger(), supervisor_, clock_, options);
  ASSERT_FALSE(third.Claim());
  third.Stop();  // never served
  ASSERT_FALSE(second.Claim());
  ASSERT_FALSE(second.Start());
  EXPECT_TRUE(NewClientIsServed(name_));
}

constexpr std::string_view kAcceptThread = "zv-ipc-accept";

// A peer that may be served, told apart by its pid.
PipePeer Peer(int64_t pid) { return {.pid = pid, .uid = -1, .allowed = true}; }

// The server on a fake pipe, so that its decisions show without a system
// pipe and its threads can be made to fail.
class IpcServerFakePipeTest : public ::testing::Test {
 protected:
  IpcServerFakePipeTest() {
    options_.listen = [this](const std::string& name) {
      EXPECT_EQ(name, "fake");
      MutexLock lock(mu_);
      listeners_.push_back(std::make_shared<FakePipeListener>());
      return Result<std::unique_ptr<PipeListener>>(
          ForwardTo(listeners_.back()));
    };
    options_.pipe_name = "fake";
    options_.start_thread = [this](std::string name, std::function<void()> fn) {
      return startThread(std::move(name), std::move(fn));
    };
  }

  // Starts threads as the system does, unless the test makes them fail.
  Result<std::thread> startThread(std::string name, std::function<void()> fn) {
    const bool fail = name == kAcceptThread ? fail_accept_thread_.load()
                                            : fail_handler_threads_.load();
    if (fail) {
      return Error::Msg("start thread " + name +
                        ": Resource temporarily unavailable");
    }
    return StartThread(std::move(name), std::move(fn));
  }

  void StartServer() {
    server_ = std::make_unique<IPCServer>(log_.logger(), supervisor_, clock_,
                                          options_);
    Error err = server_->Start();
    ASSERT_FALSE(err) << err.message();
  }

  std::shared_ptr<FakePipeListener> listener(size_t i) {
    MutexLock lock(mu_);
    return i < listeners_.size() ? listeners_[i] : nullptr;
  }
  size_t listens() {
    MutexLock lock(mu_);
    return listeners_.size();
  }

  // A client that is served: its PING gets PONG.
  static bool Pings(FakePipeClient& client) {
    client.Send("{\"type\":\"PING\"}\n");
    return client.ReadLine() == "{\"type\":\"PONG\"}\n";
  }

  int Warnings() {
    int n = 0;
    for (const std::string& m : log_.Messages()) {
      if (m.rfind("warning: ", 0) == 0) ++n;
    }
    return n;
  }

  IpcServerOptions options_;
  std::atomic<bool> fail_accept_thread_{false};
  std::atomic<bool> fail_handler_threads_{false};
  ManualClock clock_;
  LogCapture log_;
  IdleIpcSupervisor supervisor_;
  Mutex mu_;
  std::vector<std::shared_ptr<FakePipeListener>> listeners_ GUARDED_BY(mu_);
  std::unique_ptr<IPCServer> server_;
};

TEST_F(IpcServerFakePipeTest,
       AFloodBeyondTheBoundIsRefusedWithOneWarningAMinute) {
  options_.max_connections = 2;
  StartServer();
  auto first = listener(0)->Offer();
  auto second = listener(0)->Offer();
  ASSERT_TRUE(Pings(*first));
  ASSERT_TRUE(Pings(*second));

  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(listener(0)->Offer()->WaitClosed()) << "surplus client " << i;
  }
  EXPECT_EQ(Warnings(), 1) << log_.Dump();
  EXPECT_TRUE(log_.Has(
      "warning: [CORE] IPC connection refused: 2 connections are served "
      "already"));

  // Clients that keep asking are never closed to make room.
  clock_.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(Pings(*first));
  ASSERT_TRUE(Pings(*second));
  EXPECT_TRUE(listener(0)->Offer()->WaitClosed());
  EXPECT_EQ(Warnings(), 1) << log_.Dump();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Pings(*first));
  ASSERT_TRUE(Pings(*second));
  EXPECT_TRUE(listener(0)->Offer()->WaitClosed());
  EXPECT_TRUE(log_.Has(
      "warning: [CORE] IPC connections refused: 21 since the last warning, 2 "
      "connections are served already"))
      << log_.Dump();

  // The clients within the bound never noticed; one that leaves makes room.
  EXPECT_TRUE(Pings(*first));
  first->Hangup();
  EXPECT_TRUE(WaitUntil([&] { return Pings(*listener(0)->Offer()); }));
  EXPECT_TRUE(Pings(*second));
}

// Every place taken: a new client takes the place of the connection idle
// longest, whether it never asked, asked long ago or is writing a line
// slowly; a connection that asked less than a second ago is left alone.
TEST_F(IpcServerFakePipeTest, TheConnectionIdleLongestMakesRoomForANewOne) {
  options_.max_connections = 3;
  StartServer();
  auto slow = listener(0)->Offer(Peer(13));
  ASSERT_TRUE(WaitUntil([&] { return Connected(log_) == 1; }));
  clock_.Advance(std::chrono::seconds(1));
  auto silent = listener(0)->Offer(Peer(12));
  ASSERT_TRUE(WaitUntil([&] { return Connected(log_) == 2; }));
  clock_.Advance(std::chrono::seconds(1));
  auto keepalive = listener(0)->Offer(Peer(11));
  ASSERT_TRUE(Pings(*keepalive));
  // Half a line: bytes, but no request.
  slow->Send("{\"type\":\"PI");
  clock_.Advance(std::chrono::seconds(1));

  auto first = listener(0)->Offer(Peer(21));
  EXPECT_TRUE(slow->WaitClosed());
  EXPECT_TRUE(Pings(*first));
  EXPECT_TRUE(log_.Has(std::string(kMadeRoom) + "13 idle for 3000 ms"))
      << log_.Dump();

  ASSERT_TRUE(Pings(*keepalive));
  auto second = listener(0)->Offer(Peer(22));
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(Pings(*second));
  EXPECT_TRUE(log_.Has(std::string(kMadeRoom) + "12 idle for 2000 ms"));

  // Every place holds a connection answered just now.
  auto third = listener(0)->Offer(Peer(23));
  EXPECT_TRUE(third->WaitClosed());
  EXPECT_TRUE(log_.Has(
      "warning: [CORE] IPC connection refused: 3 connections are served "
      "already"));
  for (auto* client : {keepalive.get(), first.get(), second.get()}) {
    EXPECT_TRUE(Pings(*client));
  }
}

// An operator's client that connects amid a flood of new connections still
// gets its answer: the flood cannot close it, nor its own connections each
// other, before they have had time to ask.
TEST_F(IpcServerFakePipeTest, AnOperatorAmidAFloodOfNewClientsIsServed) {
  options_.max_connections = 2;
  StartServer();
  auto a = listener(0)->Offer();
  auto b = listener(0)->Offer();
  ASSERT_TRUE(Pings(*a));
  ASSERT_TRUE(Pings(*b));
  clock_.Advance(std::chrono::seconds(5));

  auto op = listener(0)->Offer(Peer(99));
  std::vector<std::shared_ptr<FakePipeClient>> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(listener(0)->Offer(Peer(50)));
  ASSERT_TRUE(flood.back()->WaitClosed());
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  // One of the flood took b's place; the rest found no place to take.
  for (size_t i = 1; i < flood.size(); ++i) {
    EXPECT_TRUE(flood[i]->closed()) << "flood client " << i;
  }
  EXPECT_FALSE(flood[0]->closed());
  op->Send("{\"type\":\"STATUS\"}\n");
  EXPECT_EQ(op->ReadLine(), "{\"type\":\"STATUS\"}\n");
  EXPECT_TRUE(Pings(*flood[0]));
}

// A supervisor whose STATUS answer waits until the test lets it go, so that
// a request can be caught while it is handled.
class GatedStatusSupervisor final : public IpcSupervisor {
 public:
  bool IsCommandProcess(int64_t pid) override {
    return idle_.IsCommandProcess(pid);
  }
  void SetCommandVersion(const std::string& v) override {
    idle_.SetCommandVersion(v);
  }
  std::string RecordedVersion() override {
    MutexLock lock(mu_);
    entered_ = true;
    cv_.NotifyAll();
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return released_; });
    return "1.0";
  }
  CoreStatusDetails StatusDetails() override { return idle_.StatusDetails(); }
  CoreState GetState() const override { return idle_.GetState(); }
  bool TryBeginUpdate(CoreState next, CoreState* busy, bool op) override {
    return idle_.TryBeginUpdate(next, busy, op);
  }
  Error ValidateUpdateSource(const std::string& path,
                             UpdateTarget target) override {
    return idle_.ValidateUpdateSource(path, target);
  }
  Error PrepareUpdate(UpdateTarget target, const std::string& path,
                      const std::string& hash, bool downgrade) override {
    return idle_.PrepareUpdate(target, path, hash, downgrade);
  }
  void LaunchApplyUpdate(const std::string& path) override {
    idle_.LaunchApplyUpdate(path);
  }
  void LaunchCoreUpdate(const std::string& path,
                        const std::string& hash) override {
    idle_.LaunchCoreUpdate(path, hash);
  }
  Error RestartGivenUp() override { return idle_.RestartGivenUp(); }
  bool CanClearDistress() override { return idle_.CanClearDistress(); }
  void ClearDistress() override { idle_.ClearDistress(); }

  bool WaitEntered() {
    MutexLock lock(mu_);
    return cv_.WaitUntil(
        mu_, std::chrono::steady_clock::now() + std::chrono::seconds(10),
        [this]() REQUIRES(mu_) { return entered_; });
  }
  void Release() {
    MutexLock lock(mu_);
    released_ = true;
    cv_.NotifyAll();
  }

 private:
  IdleIpcSupervisor idle_;
  Mutex mu_;
  CondVar cv_;
  bool entered_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

// A connection whose request is being handled is never closed to make room,
// however long ago it was accepted; an idle one is closed instead, and with
// none idle the new client is refused.
TEST_F(IpcServerFakePipeTest, AConnectionBusyWithARequestKeepsItsPlace) {
  options_.max_connections = 2;
  GatedStatusSupervisor gated;
  IPCServer server(log_.logger(), gated, clock_, options_);
  // Lets the request go however the test ends, so that the server can stop.
  struct ReleaseAtEnd {
    GatedStatusSupervisor& gated;
    ~ReleaseAtEnd() { gated.Release(); }
  } release_at_end{gated};
  ASSERT_FALSE(server.Start());
  auto busy = listener(0)->Offer(Peer(31));
  busy->Send("{\"type\":\"STATUS\"}\n");
  ASSERT_TRUE(gated.WaitEntered());
  clock_.Advance(std::chrono::seconds(1));
  auto idle = listener(0)->Offer(Peer(32));
  ASSERT_TRUE(WaitUntil([&] { return Connected(log_) == 2; }));
  clock_.Advance(std::chrono::seconds(5));

  auto newcomer = listener(0)->Offer(Peer(33));
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(Pings(*newcomer));
  EXPECT_TRUE(listener(0)->Offer(Peer(34))->WaitClosed());
  EXPECT_FALSE(busy->closed());

  gated.Release();
  EXPECT_EQ(busy->ReadLine(), "{\"type\":\"STATUS\",\"version\":\"1.0\"}\n");
}

// A name held by a process that is not a Core is waited out on the clock,
// with a line every 30 s; one held for two minutes fails the start.
TEST_F(IpcServerFakePipeTest, ASquattedNameIsTriedAgainUntilFreeOrTwoMinutes) {
  const Error squatted = Error::Msg(
      "open \\\\.\\pipe\\fake: held by PID=77 (C:\\x\\squat.exe, "
      "HOST\\eve), not a Core",
      ErrorKind::kPipeSquatted);
  for (const int held_for : {3, 1000}) {
    SCOPED_TRACE(held_for);
    std::atomic<int> attempts{0};
    IpcServerOptions options = options_;
    auto listen = options_.listen;
    options.listen = [&, listen](const std::string& name) {
      if (++attempts <= held_for) {
        return Result<std::unique_ptr<PipeListener>>(squatted);
      }
      return listen(name);
    };
    LogCapture log;
    IPCServer server(log.logger(), supervisor_, clock_, options);
    // Counted before the claim can begin its first wait.
    const size_t begun = clock_.WaitsBegun();
    auto claimed =
        std::async(std::launch::async, [&] { return server.Claim(); });
    const int waits = std::min(held_for, 120);
    for (int i = 0; i < waits; ++i) {
      clock_.BlockUntilWaitsBegun(begun + static_cast<size_t>(i) + 1);
      clock_.Advance(std::chrono::seconds(1));
    }
    Error err = claimed.get();
    std::vector<std::string> lines;
    for (const std::string& m : log.Messages()) {
      if (m.find("held by PID=77") != std::string::npos) lines.push_back(m);
    }
    if (held_for == 3) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(attempts, 4);
      EXPECT_EQ(lines.size(), 1u) << log.Dump();
      ASSERT_FALSE(server.Start());
      EXPECT_TRUE(Pings(*listener(listens() - 1)->Offer()));
    } else {
      EXPECT_TRUE(err.Is(ErrorKind::kPipeSquatted)) << err.message();
      EXPECT_EQ(attempts, 121);
      EXPECT_EQ(lines.size(), 4u) << log.Dump();  // at 0, 30, 60 and 90 s
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "error: [CORE] " + squatted.message() +
                                 " - retrying until the name is free");
  }
}

TEST_F(IpcServerFakePipeTest, PeersThatMayNotBeServedAreRefusedBeforeAThread) {
  options_.max_connections = 1;
  StartServer();
  // Neither takes the one handler's room, nor a thread.
  fail_handler_threads_ = true;
  for (int i = 0; i < 5; ++i) {
    auto stranger =
        listener(0)->Offer({.pid = 77, .uid = 1001, .allowed = false});
    EXPECT_TRUE(stranger->WaitClosed());
  }
  EXPECT_EQ(Warnings(), 1) << log_.Dump();
  EXPECT_TRUE(log_.Has("warning: [CORE] IPC client refused: uid=1001 pid=77"));
  // Another user's first refusal is named at once, held back or not.
  EXPECT_TRUE(listener(0)
                  ->Offer({.pid = 78, .uid = 1002, .allowed = false})
                  ->WaitClosed());
  EXPECT_TRUE(log_.Has("warning: [CORE] IPC client refused: uid=1002 pid=78"));
  EXPECT_EQ(Warnings(), 2) << log_.Dump();
  // The users' later refusals come to one line a minute, with their count.
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_TRUE(listener(0)
                  ->Offer({.pid = 79, .uid = 1002, .allowed = false})
                  ->WaitClosed());
  EXPECT_TRUE(
      log_.Has("warning: [CORE] IPC clients refused: 5 since the last "
               "warning, the latest uid=1002 pid=79"))
      << log_.Dump();
  EXPECT_EQ(Warnings(), 3) << log_.Dump();

  fail_handler_threads_ = false;
  EXPECT_TRUE(Pings(*listener(0)->Offer()));
}

TEST_F(IpcServerFakePipeTest, AHandlerThatCannotStartClosesItsConnection) {
  options_.max_connections = 1;
  StartServer();
  fail_handler_threads_ = true;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(listener(0)->Offer()->WaitClosed()) << "client " << i;
  }
  EXPECT_EQ(Warnings(), 1) << log_.Dump();
  EXPECT_TRUE(log_.Has(
      "warning: [CORE] IPC connection closed, its handler did not start: "
      "start thread zv-ipc-conn: Resource temporarily unavailable"));

  // No room was lost to the failures: the one handler's place is free.
  fail_handler_threads_ = false;
  EXPECT_TRUE(Pings(*listener(0)->Offer()));
}

TEST_F(IpcServerFakePipeTest, AnAcceptThreadThatCannotStartFailsTheStart) {
  fail_accept_thread_ = true;
  server_ =
      std::make_unique<IPCServer>(log_.logger(), supervisor_, clock_, options_);
  Error err = server_->Start();
  EXPECT_EQ(err.message(),
            "start thread zv-ipc-accept: Resource temporarily unavailable");
  ASSERT_EQ(listens(), 1u);
  EXPECT_TRUE(listener(0)->closed()) << "the pipe is let go";
  EXPECT_TRUE(log_.Messages().empty()) << log_.Dump();

  fail_accept_thread_ = false;
  err = server_->Start();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(Pings(*listener(1)->Offer()));
}

TEST_F(IpcServerFakePipeTest, StartsAgainAfterStopOnAFreshListener) {
  StartServer();
  Error twice = server_->Start();
  EXPECT_TRUE(twice) << "a running server cannot start again";
  EXPECT_EQ(listens(), 1u);

  auto older = listener(0)->Offer();
  auto newest = listener(0)->Offer();
  ASSERT_TRUE(Pings(*older));
  ASSERT_TRUE(Pings(*newest));
  server_->Stop();
  EXPECT_TRUE(listener(0)->closed());
  EXPECT_TRUE(newest->WaitClosed());
  server_->Stop();

  ASSERT_FALSE(server_->Start());
  ASSERT_EQ(listens(), 2u);
  // What the first start left open is closed by the second.
  EXPECT_TRUE(older->WaitClosed());
  auto later = listener(1)->Offer();
  EXPECT_TRUE(Pings(*later));
  EXPECT_TRUE(server_->IsHealthy());
}

TEST_F(IpcServerFakePipeTest, AcceptErrorsAreRetriedAfterAPauseOnTheClock) {
  StartServer();
  listener(0)->FailNextAccept(Error::Msg("accept fake: out of descriptors"));
  clock_.BlockUntilWaiters(1);
  EXPECT_TRUE(
      log_.Has("warning: [CORE] IPC accept error: accept fake: out of "
               "descriptors"));
  auto client = listener(0)->Offer();
  clock_.Advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(Pings(*client));
}

TEST(WarningThrottleTest, ReportsTheFirstThenTheCountOncePerPeriod) {
  WarningThrottle throttle(std::chrono::minutes(1));
  const MonoTime t0{};
  using std::chrono::seconds;
  struct Step {
    seconds at;
    uint64_t report;
  } steps[] = {
      {seconds(0), 1},    // the first is reported at once
      {seconds(1), 0},    // held back
      {seconds(59), 0},   // held back
      {seconds(60), 3},   // a minute on: the two held back and this one
      {seconds(61), 0},   // held back
      {seconds(300), 2},  // the one held back and this one
      {seconds(900), 1},  // after a quiet spell, a first again
  };
  for (const Step& step : steps) {
    EXPECT_EQ(throttle.Note(t0 + step.at), step.report)
        << "at " << step.at.count() << " s";
  }
}

// An occurrence reported on a line of its own holds the next one back, but
// never the report owed to occurrences already held back.
TEST(WarningThrottleTest, AnOccurrenceReportedElsewhereStartsAPeriod) {
  using std::chrono::seconds;
  const MonoTime t0{};
  WarningThrottle throttle(std::chrono::minutes(1));
  throttle.NoteReported(t0);
  EXPECT_EQ(throttle.Note(t0 + seconds(1)), 0u);
  EXPECT_EQ(throttle.Note(t0 + seconds(60)), 2u);
  EXPECT_EQ(throttle.Note(t0 + seconds(61)), 0u);  // one held back
  throttle.NoteReported(t0 + seconds(200));
  EXPECT_EQ(throttle.Note(t0 + seconds(201)), 2u);  // owed its report
  throttle.NoteReported(t0 + seconds(230));         // inside the period
  EXPECT_EQ(throttle.Note(t0 + seconds(261)), 1u);
}

}  // namespace
}  // namespace zorvane
