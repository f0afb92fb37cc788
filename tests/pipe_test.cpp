// The local pipe on the platform being built, driven through its portable
// interface with real clients in this process.

#include "platform/pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "tests/support/pipe_lines.h"
#include "tests/support/unique_pipe_name.h"

#if defined(_WIN32)
#include "platform/win/win_util.h"
#endif

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// How long an operation that should succeed at once may take before the test
// calls it a failure, and how long a blocked call waits when only Close can
// end it: a call that Close fails to wake ends in kTimedOut, not kClosed.
constexpr milliseconds kPrompt{10000};
constexpr milliseconds kBlocked{60000};
// Used where a timeout or a refusal is the expected answer, since such a wait may be spent in
// full: the two readers of ReadTimesOutAndTheConnectionStillWorks, with two rounds each, take
// about 400 ms in all.
constexpr milliseconds kShort{100};

// Reads until `n` bytes have come, or fails the test.
std::string ReadExactly(PipeConnection& connection, size_t n) {
  std::string data;
  char buffer[1000];
  while (data.size() < n) {
    // Never asks for more than is still missing, so bytes that follow the first `n` stay in the
    // pipe for the next read. With this buffer, 300 KiB take at least 308 reads.
    auto got = connection.Read(buffer, std::min(sizeof buffer, n - data.size()),
                               kPrompt);
    if (!got.ok()) {
      // A fatal assertion can't be used in a function that returns a value. The short data goes
      // back to the caller, whose comparison then shows how much came.
      ADD_FAILURE() << "after " << data.size()
                    << " bytes: " << got.error().message();
      break;
    }
    data.append(buffer, *got);
  }
  return data;
}

// Reads what arrives until the connection reports an error; returns the data
// and that error.
std::pair<std::string, Error> ReadToEnd(PipeConnection& connection) {
  std::string data;
  char buffer[4096];
  // Only an error ends the loop, and a timeout is one too: if the peer stays open but silent, the
  // caller gets kTimedOut after kPrompt, so it has to check the kind of the error.
  for (;;) {
    auto got = connection.Read(buffer, sizeof buffer, kPrompt);
    if (!got.ok()) return {data, got.error()};
    data.append(buffer, *got);
  }
}

// Reads one line and writes it back, until the client goes.
void Echo(PipeConnection& connection) {
  char buffer[256];
  for (;;) {
    // No newline is looked for: whatever one read returns goes back as it is. A line that came in
    // two pieces is echoed in two pieces, still in order.
    auto got = connection.Read(buffer, sizeof buffer, kPrompt);
    if (!got.ok()) return;
    if (connection.Write(std::string_view(buffer, *got), kPrompt)) return;
  }
}

// Gives each test a listener on a name of its own. Tests make their connections through Connect,
// or dial `name_` themselves when they need the two sides on different threads.
class PipeTest : public ::testing::Test {
 protected:
  struct Pair {
    std::unique_ptr<PipeConnection> client;  // dialled
    std::unique_ptr<PipeConnection> server;  // accepted
  };

  void SetUp() override {
    auto listener = ListenPipe(name_);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(*listener);
  }

  // A client dials and the listener accepts it.
  Pair Connect() {
    // Both steps run on the calling thread, one after the other, so a dial has to succeed while
    // nobody is inside Accept yet. On failure both pointers stay null, which is why every caller
    // checks them before use.
    Pair pair;
    auto client = DialPipe(name_, kPrompt);
    EXPECT_TRUE(client.ok()) << client.error().message();
    // Accept takes no timeout. Calling it after a failed dial could wait for a client that never
    // comes.
    if (!client.ok()) return pair;
    auto server = listener_->Accept();
    EXPECT_TRUE(server.ok()) << server.error().message();
    if (!server.ok()) return pair;
    pair.client = std::move(*client);
    pair.server = std::move(*server);
    return pair;
  }

  // Kept apart from the listener, so a test can still dial the name or listen on it again once
  // `listener_` is closed.
  const std::string name_ = UniquePipeName("zv-test");
  std::unique_ptr<PipeListener> listener_;
};

TEST_F(PipeTest, RequestsAndRepliesFlowBothWays) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server && pair.client);

  const std::string request = "{\"type\":\"heartbeat\",\"seq\":1}\n";
  ASSERT_FALSE(pair.client->Write(request, kPrompt));
  EXPECT_EQ(ReadExactly(*pair.server, request.size()), request);

  const std::string reply = "{\"ok\":true}\n";
  ASSERT_FALSE(pair.server->Write(reply, kPrompt));
  EXPECT_EQ(ReadExactly(*pair.client, reply.size()), reply);

  // Both ends run in this process.
  EXPECT_EQ(pair.server->peer().pid, CurrentProcessId());
  EXPECT_EQ(pair.client->peer().pid, CurrentProcessId());
  EXPECT_TRUE(pair.server->peer().allowed);
}

TEST_F(PipeTest, TwoMessagesInOneWriteArriveTogether) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server && pair.client);
  const std::string two = "{\"seq\":1}\n{\"seq\":2}\n";
  ASSERT_FALSE(pair.client->Write(two, kPrompt));
  char buffer[256];
  // One plain Read instead of ReadExactly: both lines must come out of the same call. The pipe is
  // a stream of bytes, so a reader has to split messages at the newlines itself.
  auto got = pair.server->Read(buffer, sizeof buffer, kPrompt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::string(buffer, *got), two);
}

TEST_F(PipeTest, LargeMessageArrivesWholeAndInOrder) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server && pair.client);
  // Many times the pipe's buffer, so the write waits for the reader.
  std::string big(300 * 1024, '\0');
  // The pattern repeats every 23 bytes, which doesn't divide a power of two. A lost or repeated
  // 4096-byte block would shift the letters after it by two (4096 = 178 * 23 + 2), so the
  // comparison notices it.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 23);
  // The write can't finish before the other end reads, so it needs its own thread while this one
  // drains the pipe. Its result is collected only after the read.
  auto written = std::async(std::launch::async,
                            [&] { return pair.server->Write(big, kPrompt); });
  EXPECT_EQ(ReadExactly(*pair.client, big.size()), big);
  Error err = written.get();
  EXPECT_FALSE(err) << err.message();
}

TEST_F(PipeTest, ReadTimesOutAndTheConnectionStillWorks) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server && pair.client);
  // `to` is the end whose read times out, and `from` is the end that then writes to it.
  struct Case {
    const char* reader;
    PipeConnection* from;
    PipeConnection* to;
  } cases[] = {
      {"server", pair.client.get(), pair.server.get()},
      {"client", pair.server.get(), pair.client.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    // The line sent after the timeout must reach the next read whole; a timed-out read that was
    // still pending could swallow it. The second round repeats this on a connection that has
    // already recovered once.
    for (int round = 0; round < 2; ++round) {
      char buffer[64];
      auto got = c.to->Read(buffer, sizeof buffer, kShort);
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrorKind::kTimedOut))
          << got.error().message();

      const std::string line = "after timeout " + std::to_string(round) + "\n";
      ASSERT_FALSE(c.from->Write(line, kPrompt));
      EXPECT_EQ(ReadExactly(*c.to, line.size()), line);
    }
  }
}

TEST_F(PipeTest, LastWordsArriveBeforeTheCloseIsSeen) {
  for (bool server_closes : {false, true}) {
    SCOPED_TRACE(server_closes ? "server closes" : "client closes");
    Pair pair = Connect();
    ASSERT_TRUE(pair.server && pair.client);
    PipeConnection& closing = server_closes ? *pair.server : *pair.client;
    PipeConnection& staying = server_closes ? *pair.client : *pair.server;

    ASSERT_FALSE(closing.Write("goodbye\n", kPrompt));
    // Closes right after the write, before the other end has read anything, so the line is still
    // in the pipe at that moment.
    closing.Close();
    auto [data, err] = ReadToEnd(staying);
    EXPECT_EQ(data, "goodbye\n");
    EXPECT_TRUE(err.Is(ErrorKind::kClosed)) << err.message();

    // The closed peer must also be noticed in the other direction, as kClosed and not as a
    // timeout.
    Error write = staying.Write("anyone?\n", kPrompt);
    EXPECT_TRUE(write.Is(ErrorKind::kClosed)) << write.message();
  }
}

TEST_F(PipeTest, CloseWakesABlockedReadOrWrite) {
  // Far more than any pipe buffer, to a peer that never reads.
  const std::string flood(16 * 1024 * 1024, 'x');
  struct Case {
    const char* what;
    // Selects the end that is both blocked and closed. Its peer stays open and idle, so nothing
    // but the local Close can end the call.
    bool close_server;
    bool write;
  } cases[] = {
      {"server read", true, false},
      {"client read", false, false},
      {"server write", true, true},
      {"client write", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair = Connect();
    ASSERT_TRUE(pair.server && pair.client);
    PipeConnection& target = c.close_server ? *pair.server : *pair.client;

    // Tells only that the thread is running, not that the call has blocked yet; the sleep below
    // covers the rest.
    std::promise<void> started;
    auto blocked = std::async(std::launch::async, [&]() -> Error {
      started.set_value();
      if (c.write) return target.Write(flood, kBlocked);
      char buffer[64];
      auto got = target.Read(buffer, sizeof buffer, kBlocked);
      // Nobody writes to this end, so a read that succeeds is a failure as well. Turning it into
      // an error lets the single check on `err` cover both the read and the write cases.
      return got.ok() ? Error::Msg("read returned data") : got.error();
    });
    started.get_future().wait();
    // Gives the call time to block; the expected outcome is the same if
    // Close comes first.
    std::this_thread::sleep_for(milliseconds(50));
    target.Close();
    Error err = blocked.get();
    EXPECT_TRUE(err.Is(ErrorKind::kClosed)) << err.message();

    // Closed for good: later calls fail at once, and closing again is safe.
    char buffer[8];
    // The long timeout makes a wrong result visible: a call that waited on the closed connection
    // would come back as kTimedOut after a minute, not as kClosed.
    auto again = target.Read(buffer, sizeof buffer, kBlocked);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Is(ErrorKind::kClosed));
    EXPECT_TRUE(target.Write("x", kBlocked).Is(ErrorKind::kClosed));
    target.Close();
  }
}

TEST_F(PipeTest, CloseWakesABlockedAcceptAndReleasesTheName) {
  std::promise<void> started;
  auto accepted = std::async(std::launch::async, [&] {
    started.set_value();
    return listener_->Accept();
  });
  started.get_future().wait();
  std::this_thread::sleep_for(milliseconds(50));  // as above
  listener_->Close();
  auto result = accepted.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrorKind::kClosed))
      << result.error().message();

  // An Accept that starts after the Close must fail in the same way as the one that was woken by
  // it.
  auto later = listener_->Accept();
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().Is(ErrorKind::kClosed));
  listener_->Close();

  // With the listener gone the name leads nowhere, so the dial reports kNotFound, and the same
  // name can be listened on again right away.
  auto dial = DialPipe(name_, kShort);
  ASSERT_FALSE(dial.ok());
  EXPECT_TRUE(dial.error().Is(ErrorKind::kNotFound)) << dial.error().message();
  auto again = ListenPipe(name_);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST_F(PipeTest, AClientThatCameAndWentDoesNotBlockTheNext) {
  auto gone = DialPipe(name_, kPrompt);
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  (*gone)->Close();
  // This client blocks in its read until the server closes, and the server side runs on the test's
  // thread, so the two need separate threads.
  auto next = std::async(std::launch::async, [&]() -> Error {
    auto client = DialPipe(name_, kPrompt);
    if (!client.ok()) return client.error();
    if (Error err = (*client)->Write("next\n", kPrompt)) return err;
    // Stays until the server has read the line and closed.
    char buffer[8];
    auto end = (*client)->Read(buffer, sizeof buffer, kPrompt);
    if (end.ok()) return Error::Msg("unexpected reply");
    // Being closed by the server is the expected end and becomes an empty Error, which counts as
    // success; any other error is passed on.
    return end.error().Is(ErrorKind::kClosed) ? Error() : end.error();
  });

  // The listener may still hand over the client that left (as a connection
  // already closed) before the next one.
  std::string line;
  // Two accepts are enough: one for the client that left, if it is still handed over, and one for
  // the next. The loop stops as soon as a line has come, because a further Accept would find no
  // client to return.
  for (int accepted = 0; accepted < 2 && line.empty(); ++accepted) {
    auto server = listener_->Accept();
    ASSERT_TRUE(server.ok()) << server.error().message();
    char buffer[16];
    auto got = (*server)->Read(buffer, sizeof buffer, kPrompt);
    if (got.ok()) {
      line.assign(buffer, *got);
    } else {
      EXPECT_TRUE(got.error().Is(ErrorKind::kClosed)) << got.error().message();
    }
    (*server)->Close();
  }
  EXPECT_EQ(line, "next\n");
  Error err = next.get();
  EXPECT_FALSE(err) << err.message();
}

TEST_F(PipeTest, ClosingTheListenerLeavesConnectionsWorking) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server && pair.client);
  // Only the listener goes. Connections it has already accepted are owned by `pair` and must carry
  // data both ways without it.
  listener_->Close();
  ASSERT_FALSE(pair.client->Write("still here\n", kPrompt));
  EXPECT_EQ(ExpectLine(*pair.server, kPrompt), "still here\n");
  ASSERT_FALSE(pair.server->Write("me too\n", kPrompt));
  EXPECT_EQ(ExpectLine(*pair.client, kPrompt), "me too\n");
}

TEST_F(PipeTest, AcceptsClientsOneAfterAnother) {
  for (int i = 0; i < 50; ++i) {
    // The pair is destroyed at the end of each round, so every client dials after the one before
    // it has gone.
    Pair pair = Connect();
    ASSERT_TRUE(pair.server && pair.client) << "client " << i;
    const std::string line = "client " + std::to_string(i) + "\n";
    ASSERT_FALSE(pair.client->Write(line, kPrompt));
    ASSERT_EQ(ExpectLine(*pair.server, kPrompt), line);
    ASSERT_FALSE(pair.server->Write(line, kPrompt));
    ASSERT_EQ(ExpectLine(*pair.client, kPrompt), line);
  }
}

TEST_F(PipeTest, ServesConcurrentClients) {
  constexpr int kClients = 20;
  std::vector<std::thread> handlers;
  // Only this thread adds to `handlers` while it runs, so the vector needs no lock; the test
  // touches it again after joining the acceptor.
  std::thread acceptor([&] {
    for (int i = 0; i < kClients; ++i) {
      auto connection = listener_->Accept();
      if (!connection.ok()) {
        ADD_FAILURE() << connection.error().message();
        return;
      }
      // The connection belongs to its handler's lambda and is released with it, so slow and fast
      // clients don't depend on each other.
      handlers.emplace_back([c = std::shared_ptr<PipeConnection>(
                                 std::move(*connection))] { Echo(*c); });
    }
  });

  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kClients; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      auto client = DialPipe(name_, kPrompt);
      // Failures come back as text in place of the reply, so the comparison on the test's thread
      // reports them along with the client's number.
      if (!client.ok()) return "dial: " + client.error().message();
      const std::string line = "{\"client\":" + std::to_string(i) + "}\n";
      if (Error err = (*client)->Write(line, kPrompt)) {
        return "write: " + err.message();
      }
      return ExpectLine(**client, kPrompt);
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[i].get(), "{\"client\":" + std::to_string(i) + "}\n");
  }
  // The order matters: all replies are in, so each client's connection has been destroyed and the
  // Echo at its other end stops at the next read. Joining the acceptor first guarantees that
  // `handlers` is complete.
  acceptor.join();
  for (std::thread& handler : handlers) handler.join();
}

TEST(PipeNameTest, DisplayNameIsTheSystemsName) {
#if defined(_WIN32)
  EXPECT_EQ(PipeDisplayName("zorvane-core"), "\\\\.\\pipe\\zorvane-core");
#else
  EXPECT_EQ(PipeDisplayName("zorvane-core"),
            PipeRuntimeDir() + "/zorvane-core");
#endif
  // Errors name the pipe the same way.
  const std::string name = UniquePipeName("zv-test");
  // Nobody listens on this fresh name, so the dial fails and yields a message to look into.
  auto client = DialPipe(name, kShort);
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.error().message(), HasSubstr(PipeDisplayName(name)));
}

TEST(PipeDialTest, NobodyListeningIsNotFound) {
  auto client = DialPipe(UniquePipeName("zv-test"), kShort);
  ASSERT_FALSE(client.ok());
  // The kind must tell a missing listener from a slow one: kNotFound, even though the dial was
  // given a timeout.
  EXPECT_TRUE(client.error().Is(ErrorKind::kNotFound))
      << client.error().message();
}

TEST_F(PipeTest, SecondListenerOnTheSameNameIsRefused) {
#if defined(_WIN32)
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE: a "
                    "second creation of the name succeeds there";
  }
#endif
  auto second = ListenPipe(name_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrorKind::kPipeInUse))
      << second.error().message();
  // The message has to name the pipe in its display form, the one the system uses.
  EXPECT_THAT(second.error().message(), HasSubstr(PipeDisplayName(name_)));
  // The refusal leaves the first listener serving.
  Pair pair = Connect();
  ASSERT_TRUE(pair.server && pair.client);
  ASSERT_FALSE(pair.client->Write("first\n", kPrompt));
  EXPECT_EQ(ExpectLine(*pair.server, kPrompt), "first\n");
}

TEST_F(PipeTest, WriteToAPeerThatNeverReadsTimesOut) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server && pair.client);
  const std::string chunk(64 * 1024, 'x');
  // Bounds the loop if writes never block: 16 MiB are 256 chunks, after which `err` is still empty
  // and the assertion below fails.
  constexpr size_t kLimit = 16 * 1024 * 1024;
  Error err;
  size_t written = 0;
  while (written < kLimit) {
    // Chunks that fit into the pipe's buffers succeed at once. The first one that doesn't fit has
    // to give up after kShort instead of waiting for a reader.
    err = pair.server->Write(chunk, kShort);
    if (err) break;
    written += chunk.size();
  }
  ASSERT_TRUE(err) << "wrote " << written << " bytes nobody reads";
  EXPECT_TRUE(err.Is(ErrorKind::kTimedOut)) << err.message();
}

}  // namespace
}  // namespace zorvane
