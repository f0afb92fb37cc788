// The Command's pipe client against a stand-in Core: a real listener on the
// platform's pipe, played by the test thread, and time on a manual clock.

#include "client/command_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pipe_lines.h"
#include "tests/support/unique_pipe_name.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using Kind = ClientEvent::Kind;

// A bound on waits for the other side's real I/O, so that a broken client
// fails the test instead of hanging it.
constexpr milliseconds kPrompt{10000};

// Fields other than the type and path keep their defaults, and an empty path leaves no trace on
// the wire: Message("STATUS") goes out as {"type":"STATUS"}, while a path of "/u0" adds
// "path":"/u0". The literal lines expected below rely on this.
IPCMessage Message(std::string type, std::string path = "") {
  IPCMessage m;
  m.Type = std::move(type);
  m.Path = std::move(path);
  return m;
}

// The next read on the stand-in's end ends with kClosed: the client has let
// the connection go.
void ExpectClientGone(PipeConnection& conn) {
  // One byte is enough to tell the outcomes apart. A stray byte from the client makes the read
  // succeed and fails the first check; a client that merely stays silent ends the read with an
  // error of another kind than kClosed and fails the second.
  char c;
  auto got = conn.Read(&c, 1, kPrompt);
  ASSERT_FALSE(got.ok()) << "read a byte from a client that should be gone";
  EXPECT_TRUE(got.error().Is(ErrorKind::kClosed)) << got.error().message();
}

// The test thread plays the Core, so a client call that waits for an answer, or for the clock to
// move, runs on a thread of its own through std::async. What the client reports is collected by
// the on_event callback under events_mu_, and its pauses and deadlines pass only when a test
// advances clock_. Listen must come before Accept or ConnectedClient.
class CommandClientTest : public ::testing::Test {
 protected:
  // The stand-in Core claims the pipe.
  void Listen() {
    auto listener = ListenPipe(name_);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(*listener);
  }

  // The stand-in Core goes away with every connection it holds.
  void StopListening() {
    listener_->Close();
    listener_.reset();
  }

  // A failed accept is recorded with EXPECT and gives null, because ASSERT cannot return from a
  // function that has a result. Callers therefore check the pointer before they use the
  // connection.
  std::unique_ptr<PipeConnection> Accept() {
    auto conn = listener_->Accept();
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  ClientOptions Options() {
    ClientOptions options;
    options.pipe_name = name_;
    options.version = "4.2.0";
    // The callback keeps a pointer to the fixture, so a client must not outlive it: clients here
    // are locals of a test or a member of the derived fixture, which goes before these base
    // members. The lock is needed because events arrive on whichever thread runs the client call.
    options.on_event = [this](const ClientEvent& event) {
      MutexLock lock(events_mu_);
      events_.push_back(event);
    };
    return options;
  }

  // Hands out a copy taken under the lock, so a test can look through the events while the
  // client's thread goes on adding to the list.
  std::vector<ClientEvent> Events() {
    MutexLock lock(events_mu_);
    return events_;
  }

  std::vector<Kind> EventKinds() {
    std::vector<Kind> kinds;
    for (const ClientEvent& e : Events()) kinds.push_back(e.kind);
    return kinds;
  }

  // A client connected to the listening stand-in, and the stand-in's end.
  std::unique_ptr<CommandClient> ConnectedClient(
      std::unique_ptr<PipeConnection>* core_end, ClientOptions options) {
    auto client = std::make_unique<CommandClient>(options, clock_);
    // Connect runs on the test thread before anything accepts, which works because the pipe is
    // already listening. Without a listener it would pause on the manual clock, and nobody would
    // be left to advance it.
    Error err = client->Connect(nullptr);
    EXPECT_FALSE(err) << err.message();
    *core_end = Accept();
    return client;
  }
  std::unique_ptr<CommandClient> ConnectedClient(
      std::unique_ptr<PipeConnection>* core_end) {
    return ConnectedClient(core_end, Options());
  }

  // The name stays the same for the whole test, so a client finds a listener that was closed and
  // opened again.
  const std::string name_ = UniquePipeName("zv-client");
  ManualClock clock_;
  std::unique_ptr<PipeListener> listener_;
  Mutex events_mu_;
  std::vector<ClientEvent> events_ GUARDED_BY(events_mu_);
};

TEST_F(CommandClientTest, RequestSendsOneLineAndDecodesTheReply) {
  Listen();
  std::unique_ptr<PipeConnection> core;
  auto client = ConnectedClient(&core);
  ASSERT_NE(core, nullptr);
  EXPECT_TRUE(client->connected());
  // Exactly one event means that the first dial succeeded, without a kRetrying before it. No wait
  // is needed, since Connect ran on this thread.
  EXPECT_EQ(EventKinds(), std::vector<Kind>{Kind::kConnected});

  IPCMessage update = Message("CORE_UPDATE", "/opt/zorvane/core.new");
  update.ExpectedHash = std::string(64, 'a');
  // Request blocks until the reply arrives, and this thread has to send that reply, so the call
  // needs its own thread. The update it captures by reference stays alive until reply.get() has
  // returned.
  auto reply =
      std::async(std::launch::async, [&] { return client->Request(update); });
  EXPECT_EQ(ExpectLine(*core), EncodeIPCMessage(update));
  SendText(*core, "{\"type\":\"BUSY\"}\n");
  Result<IPCMessage> got = reply.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Message("BUSY"));
  // BUSY is an answer like any other to the client: the message is handed to the caller and the
  // connection stays up.
  EXPECT_TRUE(client->connected());
}

// RequestLine gives back the raw line with its line end, so the cases compare exact text rather
// than decoded fields. Each case connects a fresh client to the same listener, and no bytes can
// carry over from one case to the next.
TEST_F(CommandClientTest, RepliesAreTakenWholeAndInOrderHoweverTheyArrive) {
  struct Case {
    const char* name;
    // The stand-in's writes after it has read the first request.
    std::vector<std::string> writes;
    // How many requests the client sends, one after the other; it matches the number of entries in
    // replies.
    size_t requests;
    std::vector<std::string> replies;
  } cases[] = {
      {"one write", {"{\"type\":\"PONG\"}\n"}, 1, {"{\"type\":\"PONG\"}\n"}},
      {"split across writes",
       {"{\"type\":\"STA", "TUS\",\"vers", "ion\":\"2.0.1\"}", "\n"},
       1,
       {"{\"type\":\"STATUS\",\"version\":\"2.0.1\"}\n"}},
      {"two replies in one write",
       {"{\"type\":\"OK\"}\n{\"type\":\"ERROR\",\"error\":\"path "
        "required\"}\n"},
       2,
       {"{\"type\":\"OK\"}\n",
        "{\"type\":\"ERROR\",\"error\":\"path required\"}\n"}},
      {"a reply and the start of the next",
       {"{\"type\":\"OK\"}\n{\"type\":", "\"PONG\"}\n"},
       2,
       {"{\"type\":\"OK\"}\n", "{\"type\":\"PONG\"}\n"}},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PipeConnection> core;
    auto client = ConnectedClient(&core);
    ASSERT_NE(core, nullptr);
    auto replies = std::async(std::launch::async, [&] {
      std::vector<std::string> lines;
      for (size_t i = 0; i < c.requests; ++i) {
        Result<std::string> line = client->RequestLine(
            Message("APPLY_UPDATE", "/u" + std::to_string(i)));
        // A failed request becomes a text entry instead of ending the loop, so the comparison at
        // the end shows which reply went wrong and why.
        lines.push_back(line.ok() ? *line : "error: " + line.error().message());
      }
      return lines;
    });
    EXPECT_EQ(ExpectLine(*core),
              "{\"type\":\"APPLY_UPDATE\",\"path\":\"/u0\"}\n");
    // Every chunk is sent once the first request has been read. With two replies in one write, the
    // ERROR line can reach the client together with the OK line, before request /u1 exists, so
    // bytes read past the first line end must be kept for the next call.
    for (const std::string& chunk : c.writes) SendText(*core, chunk);
    // Each later request still goes out, after its reply came in the
    // earlier write.
    for (size_t i = 1; i < c.requests; ++i) {
      EXPECT_EQ(ExpectLine(*core), "{\"type\":\"APPLY_UPDATE\",\"path\":\"/u" +
                                       std::to_string(i) + "\"}\n");
    }
    EXPECT_EQ(replies.get(), c.replies);
  }
}

TEST_F(CommandClientTest, ReplyTimeoutOnTheClockDropsTheConnection) {
  Listen();
  ClientOptions options = Options();
  options.reply_timeout = seconds(10);
  std::unique_ptr<PipeConnection> core;
  auto client = ConnectedClient(&core, options);
  ASSERT_NE(core, nullptr);

  auto reply = std::async(std::launch::async,
                          [&] { return client->Request(Message("STATUS")); });
  // Having read the request, this thread knows that it was sent, so the timer count below does not
  // race with the client's thread.
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"STATUS\"}\n");
  // The deadline is armed before the request goes out.
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  // The deadline is tested from both sides: at 9,999 ms the timer is still pending, and the one
  // millisecond that follows reaches 10 s and ends the request.
  clock_.Advance(seconds(10) - milliseconds(1));
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(milliseconds(1));
  Result<IPCMessage> got = reply.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kTimedOut)) << got.error().message();
  EXPECT_FALSE(client->connected());
  ExpectClientGone(*core);

  // Nothing goes out until it connects again; the late reply of the old
  // connection is never read.
  Result<IPCMessage> unconnected = client->Request(Message("STATUS"));
  ASSERT_FALSE(unconnected.ok());
  EXPECT_TRUE(unconnected.error().Is(ErrorKind::kClosed));
  // Connect returns an Error that is true when something failed, so false here means connected.
  // The same client object is used again after the timeout, with a new connection behind it.
  ASSERT_FALSE(client->Connect(nullptr));
  std::unique_ptr<PipeConnection> again = Accept();
  ASSERT_NE(again, nullptr);
  reply = std::async(std::launch::async,
                     [&] { return client->Request(Message("STATUS")); });
  EXPECT_EQ(ExpectLine(*again), "{\"type\":\"STATUS\"}\n");
  SendText(*again, "{\"type\":\"STATUS\",\"version\":\"1.0.0\"}\n");
  got = reply.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Version, "1.0.0");
  // The reply came without the clock moving, so the second request's deadline can only have gone
  // by being cancelled. A timer left behind would still be counted here.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Each way of failing must have the same effect: the caller gets the error, and the connection is
// not used again. The last case is valid JSON, but an array, which shows that parsing alone is not
// enough for a message.
TEST_F(CommandClientTest, AFailedExchangeDropsTheConnection) {
  struct Case {
    const char* name;
    // What the stand-in does with the request it read.
    std::function<void(PipeConnection&)> answer;
    ErrorKind kind;
  } cases[] = {
      {"closes without a reply", [](PipeConnection& c) { c.Close(); },
       ErrorKind::kClosed},
      {"replies with a line that is not JSON",
       [](PipeConnection& c) { SendText(c, "PONG\n"); }, ErrorKind::kOther},
      {"replies with a line that is not an object",
       [](PipeConnection& c) { SendText(c, "[\"PONG\"]\n"); },
       ErrorKind::kOther},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PipeConnection> core;
    // A new client for each case, since the case before left its client without a connection.
    auto client = ConnectedClient(&core);
    ASSERT_NE(core, nullptr);
    auto reply = std::async(std::launch::async,
                            [&] { return client->Request(Message("PING")); });
    EXPECT_EQ(ExpectLine(*core), "{\"type\":\"PING\"}\n");
    c.answer(*core);
    Result<IPCMessage> got = reply.get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.kind)) << got.error().message();
    EXPECT_FALSE(client->connected());
    ExpectClientGone(*core);
  }
}

// Four threads send 50 requests each over one connection, 200 in all. Each path is unique, such as
// "/t2/17", and comes back in the reply, so a reply handed to the wrong caller shows up as a
// mismatch.
TEST_F(CommandClientTest, ConcurrentRequestsTakeTurnsOnTheConnection) {
  Listen();
  std::unique_ptr<PipeConnection> core;
  auto client = ConnectedClient(&core);
  ASSERT_NE(core, nullptr);
  // The stand-in answers each request with its own path, until the client
  // goes.
  std::thread echo([&] {
    for (;;) {
      Result<std::string> line = ReadPipeLine(*core, kPrompt);
      if (!line.ok()) return;
      auto request = DecodeIPCMessage(*line);
      // A request that cannot be decoded, for instance because two lines were mixed, is answered
      // with "?". No caller sends that path, so it counts as a mismatch.
      IPCMessage reply = Message("OK", request.ok() ? request->Path : "?");
      if (core->Write(EncodeIPCMessage(reply), kPrompt)) return;
    }
  });

  constexpr int kThreads = 4;
  constexpr int kRequests = 50;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        Result<IPCMessage> reply =
            client->Request(Message("APPLY_UPDATE", path));
        if (!reply.ok() || reply->Path != path) ++mismatches;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(client->connected());
  // The echo thread leaves its loop only when a read or write fails. Disconnecting makes its
  // pending read fail at once; joining first would wait until that read had used up kPrompt.
  client->Disconnect();
  echo.join();
}

TEST_F(CommandClientTest, ConnectBacksOffOnTheClockUntilTheCoreListens) {
  CommandClient client(Options(), clock_);
  auto connected =
      std::async(std::launch::async, [&] { return client.Connect(nullptr); });
  // The pause doubles from 100 ms up to 3,200 ms. The next doubling would give 6,400 ms, so it is
  // held at 5,000 ms and stays there.
  const std::vector<Duration> pauses = {milliseconds(100),  milliseconds(200),
                                        milliseconds(400),  milliseconds(800),
                                        milliseconds(1600), milliseconds(3200),
                                        milliseconds(5000), milliseconds(5000)};
  for (size_t i = 0; i < pauses.size(); ++i) {
    // The count of waits runs on from the start, so i + 1 means that the client has begun this
    // very pause. Advancing earlier could move the clock before the client starts to wait, and the
    // pause would then not end.
    clock_.BlockUntilWaitsBegun(i + 1);
    std::vector<ClientEvent> events = Events();
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events.back().kind, Kind::kRetrying);
    EXPECT_TRUE(events.back().error.Is(ErrorKind::kNotFound))
        << events.back().error.message();
    EXPECT_EQ(events.back().retry_in, pauses[i]) << "pause " << i;
    // The listener appears during the eighth pause, so the dial after it, the ninth, is the first
    // that can succeed.
    if (i + 1 == pauses.size()) Listen();
    clock_.Advance(pauses[i]);
  }
  Error err = connected.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Events().back().kind, Kind::kConnected);
  // Eight kRetrying events, one for each pause, and the final kConnected make nine.
  EXPECT_EQ(Events().size(), pauses.size() + 1);

  // The connection is a working one.
  std::unique_ptr<PipeConnection> core = Accept();
  ASSERT_NE(core, nullptr);
  auto reply = std::async(std::launch::async,
                          [&] { return client.Request(Message("PING")); });
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"PING\"}\n");
  SendText(*core, "{\"type\":\"PONG\"}\n");
  EXPECT_TRUE(reply.get().ok());
}

TEST_F(CommandClientTest, ConnectGivesUpWhenCancelled) {
  CommandClient client(Options(), clock_);
  ShutdownSignal cancel;
  auto connected =
      std::async(std::launch::async, [&] { return client.Connect(&cancel); });
  // The signal is raised only once the client is in its first pause, so this part covers a cancel
  // that interrupts a wait. The case of a signal raised beforehand follows below.
  clock_.BlockUntilWaitsBegun(1);
  cancel.Raise();
  // The last dial's error, without the clock moving on.
  Error err = connected.get();
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound)) << err.message();
  EXPECT_FALSE(client.connected());

  // Cancelled before it started: no dial at all, even to a listening Core.
  Listen();
  // The signal is still raised from before. The error is now kClosed rather than kNotFound,
  // because there was no dial whose error could be returned.
  err = client.Connect(&cancel);
  EXPECT_TRUE(err.Is(ErrorKind::kClosed)) << err.message();
  EXPECT_FALSE(client.connected());
}

TEST_F(CommandClientTest, TrustsOnlyTheServerWithTheCorePid) {
  Listen();
  ClientOptions options = Options();
  // Anyone but this process, which is the server here.
  options.core_pid = CurrentProcessId() + 1;
  CommandClient stranger(options, clock_);
  ShutdownSignal cancel;
  auto connected =
      std::async(std::launch::async, [&] { return stranger.Connect(&cancel); });
  clock_.BlockUntilWaitsBegun(1);
  // One event only: the dial reached a listening server, yet it counts as a failed try and leads
  // to a pause, as a missing pipe does.
  ASSERT_EQ(Events().size(), 1u);
  const ClientEvent retry = Events().front();
  EXPECT_EQ(retry.kind, Kind::kRetrying);
  EXPECT_TRUE(retry.error.Is(ErrorKind::kPipeSquatted))
      << retry.error.message();
  EXPECT_THAT(
      retry.error.message(),
      HasSubstr("the server is PID=" + std::to_string(CurrentProcessId()) +
                ", not the Core PID=" + std::to_string(options.core_pid)));
#if !defined(_WIN32)
  // The connection to the wrong server is dropped, not kept. (A Windows
  // listener never offers a client that left before it was accepted.)
  std::unique_ptr<PipeConnection> wrong = Accept();
  ASSERT_NE(wrong, nullptr);
  ExpectClientGone(*wrong);
#endif
  // The clock stands still, so the client would stay in its pause; the signal is what ends
  // Connect, which then returns the error of its last dial.
  cancel.Raise();
  EXPECT_TRUE(connected.get().Is(ErrorKind::kPipeSquatted));
  EXPECT_FALSE(stranger.connected());

  // The Core's own pid is trusted. (A Windows listener readies its instance
  // again, after the client that left, only as it accepts.)
  options.core_pid = CurrentProcessId();
  CommandClient client(options, clock_);
  auto core = std::async(std::launch::async, [&] { return Accept(); });
  Error err = client.Connect(nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(core.get(), nullptr);
  EXPECT_TRUE(client.connected());
}

// RunHeartbeat does not return until stop_ is raised, so it runs on its own thread and does its
// own connecting. The tests steer it from outside, by accepting, answering pings and advancing the
// clock, and learn what it did from the events.
class CommandClientHeartbeatTest : public CommandClientTest {
 protected:
  void StartHeartbeat(ClientOptions options) {
    client_ = std::make_unique<CommandClient>(std::move(options), clock_);
    heartbeat_ = std::async(std::launch::async,
                            [this] { client_->RunHeartbeat(&stop_); });
  }
  void StartHeartbeat() { StartHeartbeat(Options()); }

  void TearDown() override {
    // Without a started heartbeat there is nothing to stop. A test may already have raised stop_
    // and waited itself; wait_for leaves the future valid, so the same steps simply run again.
    if (!heartbeat_.valid()) return;
    stop_.Raise();
    EXPECT_EQ(heartbeat_.wait_for(kPrompt), std::future_status::ready)
        << "the heartbeat did not stop";
  }

  // The stand-in reads one heartbeat and answers it.
  void ExpectPingAnswered(PipeConnection& core,
                          std::string_view reply = "{\"type\":\"PONG\"}\n") {
    // The version is the one set in Options(), which the heartbeat sends along with each PING.
    EXPECT_EQ(ExpectLine(core), "{\"type\":\"PING\",\"version\":\"4.2.0\"}\n");
    SendText(core, reply);
  }

  std::unique_ptr<CommandClient> client_;
  ShutdownSignal stop_;
  // Declared last and so destroyed first: the destructor of a future from std::async waits for its
  // thread, which still uses client_ and stop_.
  std::future<void> heartbeat_;
};

TEST_F(CommandClientHeartbeatTest,
       PingsEveryIntervalAndFindsTheCoreAgainAfterItRestarts) {
  Listen();
  StartHeartbeat();
  std::unique_ptr<PipeConnection> core = Accept();
  ASSERT_NE(core, nullptr);
  ExpectPingAnswered(*core);  // at once
  // The client must be in its pause before the clock moves. Waits 1 and 2 are the five-second
  // intervals after a PONG, 3 is the pause after the drop, 4 the one after the failed dial, and 5
  // the interval on the new connection.
  clock_.BlockUntilWaitsBegun(1);
  clock_.Advance(seconds(5));
  ExpectPingAnswered(*core);
  clock_.BlockUntilWaitsBegun(2);

  // The Core stops: the next heartbeat fails, and the Core is not there yet
  // when the client dials again.
  core->Close();
  StopListening();
  clock_.Advance(seconds(5));
  clock_.BlockUntilWaitsBegun(3);
  clock_.Advance(milliseconds(100));
  clock_.BlockUntilWaitsBegun(4);

  // The new Core listens; the client's next dial finds it and pings at once.
  Listen();
  clock_.Advance(milliseconds(100));
  std::unique_ptr<PipeConnection> restarted = Accept();
  ASSERT_NE(restarted, nullptr);
  ExpectPingAnswered(*restarted);
  // Waiting for this pause also makes sure that the last kPong has been recorded before the events
  // are compared.
  clock_.BlockUntilWaitsBegun(5);
  EXPECT_TRUE(client_->connected());

  std::vector<ClientEvent> events = Events();
  std::vector<Kind> kinds;
  for (const ClientEvent& e : events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds,
            (std::vector<Kind>{Kind::kConnected, Kind::kPong, Kind::kPong,
                               Kind::kDropped, Kind::kRetrying,
                               Kind::kConnected, Kind::kPong}));
  ASSERT_EQ(events.size(), 7u);
  EXPECT_TRUE(events[3].error.Is(ErrorKind::kClosed))
      << events[3].error.message();
  EXPECT_EQ(events[3].retry_in, milliseconds(100));
  EXPECT_TRUE(events[4].error.Is(ErrorKind::kNotFound))
      << events[4].error.message();

  // Stopping closes the connection.
  stop_.Raise();
  ASSERT_EQ(heartbeat_.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(client_->connected());
  ExpectClientGone(*restarted);
}

// The refusal is a well-formed message, but its type is not PONG, so the heartbeat treats the
// exchange as failed, drops the connection and dials again after a pause.
TEST_F(CommandClientHeartbeatTest,
       AWrongAnswerDropsTheConnectionWithGrowingPauses) {
  Listen();
  StartHeartbeat();
  std::unique_ptr<PipeConnection> core = Accept();
  ASSERT_NE(core, nullptr);
  std::string refusal =
      "{\"type\":\"ERROR\",\"error\":\"unknown message type\"}\n";
  ExpectPingAnswered(*core, refusal);
  clock_.BlockUntilWaitsBegun(1);
  ExpectClientGone(*core);
  clock_.Advance(milliseconds(100));

  core = Accept();
  ASSERT_NE(core, nullptr);
  ExpectPingAnswered(*core, refusal);
  clock_.BlockUntilWaitsBegun(2);
  clock_.Advance(milliseconds(200));

  // A PONG ends the run of failures: the next pause starts short again.
  core = Accept();
  ASSERT_NE(core, nullptr);
  ExpectPingAnswered(*core);
  clock_.BlockUntilWaitsBegun(3);
  clock_.Advance(seconds(5));
  ExpectPingAnswered(*core, refusal);
  // The pause begins after the drop is reported, so the third kDropped is in the list by the time
  // it is read.
  clock_.BlockUntilWaitsBegun(4);

  std::vector<Duration> pauses;
  for (const ClientEvent& e : Events()) {
    if (e.kind != Kind::kDropped) continue;
    pauses.push_back(e.retry_in);
    EXPECT_THAT(e.error.message(), HasSubstr("unexpected reply"));
  }
  // Two refusals in a row give 100 ms and 200 ms. Had the PONG in between not ended the run, the
  // third pause would have gone on to 400 ms instead of 100 ms.
  EXPECT_EQ(pauses, (std::vector<Duration>{milliseconds(100), milliseconds(200),
                                           milliseconds(100)}));
}

TEST_F(CommandClientHeartbeatTest, StopEndsAHeartbeatThatWaitsForItsReply) {
  Listen();
  StartHeartbeat();
  std::unique_ptr<PipeConnection> core = Accept();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"PING\",\"version\":\"4.2.0\"}\n");
  // No reply, and the clock stands still: only the stop can end the wait.
  stop_.Raise();
  ASSERT_EQ(heartbeat_.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(client_->connected());
  ExpectClientGone(*core);
  // A stop is not reported as a failure: there is no kDropped, although the connection was closed
  // with a ping still unanswered.
  EXPECT_EQ(EventKinds(), std::vector<Kind>{Kind::kConnected});
}

}  // namespace
}  // namespace zorvane
