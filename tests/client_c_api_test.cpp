// The C interface of the Command's client against a stand-in Core: a real
// listener on the platform's pipe, played by the test thread, and time on a
// manual clock.

#include "client/zorvane_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/zorvane_client_internal.h"
#include "core/supervision/update_record.h"
#include "platform/system.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pipe_lines.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unique_pipe_name.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A bound on waits for the other side's real I/O, so that a broken client
// fails the test instead of hanging it.
constexpr milliseconds kPrompt{10000};

// The next read on the stand-in's end ends with kClosed: the client has let
// the connection go.
void ExpectClientGone(PipeConnection& conn) {
  char c;
  // One byte is enough to tell a closed connection from a live one. A read that runs out of time
  // fails too, which is why the error's kind is checked below.
  auto got = conn.Read(&c, 1, kPrompt);
  ASSERT_FALSE(got.ok()) << "read a byte from a client that should be gone";
  EXPECT_TRUE(got.error().Is(ErrorKind::kClosed)) << got.error().message();
}

// One call's outcome as the C caller sees it.
struct Outcome {
  zorvane_status status;
  std::string reply;
  // The reply's full length without the terminator; larger than reply.size() when the buffer was
  // too small.
  size_t reply_len;
  std::string error;
};

// The test thread plays the Core through listener_ and the accepted connection, while client calls
// that block run on threads of their own. Clients from MakeClient take their time from clock_,
// which moves only when a test advances it, so pauses and timeouts are exact and cost no real
// time.
class ClientCApiTest : public ::testing::Test {
 protected:
  // Destroying NULL does nothing, so this also suits tests that made no client. A test that
  // destroys its client itself must set client_ to nullptr first.
  void TearDown() override { zorvane_client_destroy(client_); }

  // Kept apart from MakeClient so that a test can let the client dial while nobody listens yet.
  void Listen() {
    auto listener = ListenPipe(name_);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(*listener);
  }

  // Returns nullptr after recording the failure; callers check for it before they use the
  // connection.
  std::unique_ptr<PipeConnection> Accept() {
    auto conn = listener_->Accept();
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  // A handle on the manual clock, for the pipe of this test.
  void MakeClient() {
    ClientOptions options;
    options.pipe_name = name_;
    options.version = "4.2.0";
    // Keeps only the pauses between dials, which the retry test compares. The lock is needed
    // because connect reports them from the thread it was called on while the test reads them from
    // its own.
    options.on_event = [this](const ClientEvent& event) {
      MutexLock lock(events_mu_);
      if (event.kind == ClientEvent::Kind::kRetrying) {
        pauses_.push_back(event.retry_in);
      }
    };
    // Passes the fixture's clock to the client, which zorvane_client_create has no parameter for.
    ASSERT_EQ(NewClientHandle(options, clock_, &client_), ZORVANE_OK)
        << zorvane_last_error();
    ASSERT_NE(client_, nullptr);
  }

  // A handle connected to the listening stand-in, and the stand-in's end.
  std::unique_ptr<PipeConnection> ConnectedClient() {
    // Listening has to come first: with a timeout of 0, connect dials once and does not wait for a
    // Core to appear.
    Listen();
    MakeClient();
    EXPECT_EQ(zorvane_client_connect(client_, 0), ZORVANE_OK)
        << zorvane_last_error();
    // Connect has already returned by now, so it does not need the other side to accept, and one
    // thread can do both.
    return Accept();
  }

  // Runs `call` with a buffer of `size` bytes on a thread of its own, while
  // the stand-in expects `request` and answers `reply`.
  Outcome Exchange(PipeConnection& core,
                   std::function<zorvane_status(char*, size_t, size_t*)> call,
                   const std::string& request, const std::string& reply,
                   size_t size = 256) {
    // The call blocks until its reply arrives, and the reply is sent by this thread, so the call
    // needs another one.
    auto done = std::async(std::launch::async, [&] {
      // One byte more than the call is told about. It must still hold 'X' afterwards, and it keeps
      // the pointer valid when size is 0.
      std::vector<char> buffer(size + 1, 'X');
      Outcome out;
      out.status = call(buffer.data(), size, &out.reply_len);
      // Has to be read on this thread, since the error text belongs to the thread whose call
      // failed.
      out.error = zorvane_last_error();
      EXPECT_EQ(buffer[size], 'X') << "written past the buffer";
      // With size 0 there is no room even for a terminator, so the buffer must not be read as a
      // string.
      if (size > 0) out.reply = buffer.data();
      return out;
    });
    // Reading the request first shows exactly what was sent, and the reply then answers this
    // request and no other.
    EXPECT_EQ(ExpectLine(core), request);
    SendText(core, reply);
    return done.get();
  }

  std::vector<Duration> Pauses() {
    // Returns a copy made under the lock, so the caller can compare it while the client goes on.
    MutexLock lock(events_mu_);
    return pauses_;
  }

  // A name for each test of its own, so that tests running at the same time do not reach each
  // other's listener.
  const std::string name_ = UniquePipeName("zv-c-client");
  // The client uses this clock until it is destroyed. TearDown runs before the fixture's members
  // go, so the clock outlives it.
  ManualClock clock_;
  std::unique_ptr<PipeListener> listener_;
  // Owned by the fixture from MakeClient on, and released in TearDown.
  zorvane_client* client_ = nullptr;
  Mutex events_mu_;
  std::vector<Duration> pauses_ GUARDED_BY(events_mu_);
};

TEST_F(ClientCApiTest, RequestsGoOutAsOneLineAndTheirRepliesComeBack) {
  struct Case {
    const char* name;
    // The client is a parameter because the table is filled in before ConnectedClient has made
    // one.
    std::function<zorvane_status(zorvane_client*, char*, size_t, size_t*)> call;
    std::string request;  // as the stand-in reads it
  } cases[] = {
      {"typed PING carries the version",
       [](zorvane_client* c, char* r, size_t n, size_t* len) {
         return zorvane_client_request(c, ZORVANE_REQUEST_PING, nullptr,
                                       nullptr, r, n, len);
       },
       "{\"type\":\"PING\",\"version\":\"4.2.0\"}\n"},
      {"typed STATUS",
       [](zorvane_client* c, char* r, size_t n, size_t* len) {
         return zorvane_client_request(c, ZORVANE_REQUEST_STATUS, "", "", r, n,
                                       len);
       },
       "{\"type\":\"STATUS\"}\n"},
      {"typed APPLY_UPDATE with its path",
       [](zorvane_client* c, char* r, size_t n, size_t* len) {
         return zorvane_client_request(c, ZORVANE_REQUEST_APPLY_UPDATE,
                                       "/opt/zorvane/cmd.new", nullptr, r, n,
                                       len);
       },
       "{\"type\":\"APPLY_UPDATE\",\"path\":\"/opt/zorvane/cmd.new\"}\n"},
      {"typed CORE_UPDATE with path and hash",
       [](zorvane_client* c, char* r, size_t n, size_t* len) {
         return zorvane_client_request(c, ZORVANE_REQUEST_CORE_UPDATE,
                                       "/opt/zorvane/core.new", "ab12", r, n,
                                       len);
       },
       "{\"type\":\"CORE_UPDATE\",\"path\":\"/opt/zorvane/core.new\","
       "\"expected_hash\":\"ab12\"}\n"},
      {"typed CLEAR_DISTRESS",
       [](zorvane_client* c, char* r, size_t n, size_t* len) {
         return zorvane_client_request(c, ZORVANE_REQUEST_CLEAR_DISTRESS,
                                       nullptr, nullptr, r, n, len);
       },
       "{\"type\":\"CLEAR_DISTRESS\"}\n"},
      {"a JSON line, made compact and without unknown members",
       [](zorvane_client* c, char* r, size_t n, size_t* len) {
         return zorvane_client_request_line(
             c, " { \"type\" : \"CORE_STATUS\", \"colour\": 7 }\r\n", r, n,
             len);
       },
       "{\"type\":\"CORE_STATUS\"}\n"},
  };
  // One connection serves all the cases, so each reply also shows that the exchange before it left
  // nothing behind in the stream.
  std::unique_ptr<PipeConnection> core = ConnectedClient();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(zorvane_client_is_connected(client_), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = Exchange(
        *core,
        [&](char* r, size_t n, size_t* len) {
          return c.call(client_, r, n, len);
        },
        c.request, "{\"type\":\"OK\",\"version\":\"2.0.1\"}\r\n");
    EXPECT_EQ(got.status, ZORVANE_OK) << got.error;
    // Without the line end.
    EXPECT_EQ(got.reply, "{\"type\":\"OK\",\"version\":\"2.0.1\"}");
    // The length does not count the terminating NUL.
    EXPECT_EQ(got.reply_len, got.reply.size());
    // A call that succeeds leaves no error text on its thread.
    EXPECT_EQ(got.error, "");
  }
}

TEST_F(ClientCApiTest, AReplyTooLongForTheBufferIsCutAndReported) {
  std::unique_ptr<PipeConnection> core = ConnectedClient();
  ASSERT_NE(core, nullptr);
  // 25 characters before the e's, 300 of them and 2 after make 327 characters.
  const std::string reply =
      "{\"type\":\"ERROR\",\"error\":\"" + std::string(300, 'e') + "\"}";
  auto status = [&](char* r, size_t n, size_t* len) {
    return zorvane_client_request(client_, ZORVANE_REQUEST_STATUS, nullptr,
                                  nullptr, r, n, len);
  };
  // The second size is the edge: 327 bytes would hold the text but not its terminator, so one
  // character is still lost.
  for (size_t size : {size_t{16}, reply.size()}) {
    SCOPED_TRACE(size);
    Outcome got =
        Exchange(*core, status, "{\"type\":\"STATUS\"}\n", reply + "\n", size);
    EXPECT_EQ(got.status, ZORVANE_ERR_TRUNCATED);
    // One byte goes to the terminator: 15 characters fit into 16 bytes, and 326 into 327.
    EXPECT_EQ(got.reply, reply.substr(0, size - 1));
    EXPECT_EQ(got.reply_len, reply.size());
    EXPECT_THAT(got.error, HasSubstr(std::to_string(reply.size())));
  }
  // No buffer at all still tells the length.
  Outcome sized =
      Exchange(*core, status, "{\"type\":\"STATUS\"}\n", reply + "\n", 0);
  EXPECT_EQ(sized.status, ZORVANE_ERR_TRUNCATED);
  EXPECT_EQ(sized.reply_len, reply.size());
  // One byte more holds it whole; the connection served on throughout.
  Outcome whole = Exchange(*core, status, "{\"type\":\"STATUS\"}\n",
                           reply + "\n", reply.size() + 1);
  EXPECT_EQ(whole.status, ZORVANE_OK) << whole.error;
  EXPECT_EQ(whole.reply, reply);

  // The library's own string holds it whole.
  auto allocated = std::async(std::launch::async, [&] {
    char* text = nullptr;
    // The caller owns the returned string and gives it back with zorvane_string_free.
    zorvane_status got = zorvane_client_request_line_alloc(
        client_, "{\"type\":\"STATUS\"}", &text);
    std::string copy = text != nullptr ? text : "(null)";
    zorvane_string_free(text);
    return std::make_pair(got, copy);
  });
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"STATUS\"}\n");
  SendText(*core, reply + "\n");
  auto [got, text] = allocated.get();
  EXPECT_EQ(got, ZORVANE_OK);
  EXPECT_EQ(text, reply);
}

TEST_F(ClientCApiTest, NullAndBadArgumentsAreRefusedAndNothingIsSent) {
  std::unique_ptr<PipeConnection> core = ConnectedClient();
  ASSERT_NE(core, nullptr);
  // A known content, so that a cleared buffer can be told from one that was never touched.
  char buffer[8] = "unset";
  size_t length = 99;
  char* text = nullptr;
  // Must stay NULL throughout: a refused create hands out no client.
  zorvane_client* made = nullptr;
  struct Case {
    const char* name;
    // Takes no arguments; each lambda captures what it needs, so calls with different signatures
    // fit into one table.
    std::function<zorvane_status()> call;
    const char* error;  // a part of the message
    // Whether the call is given `buffer`, which it must clear.
    bool takes_buffer = false;
  } cases[] = {
      {"create without out",
       [] { return zorvane_client_create("p", 0, "1", nullptr); }, "out"},
      {"create with a negative pid",
       [&] { return zorvane_client_create("p", -4, "1", &made); },
       "core_pid -4"},
      {"connect without client",
       [] { return zorvane_client_connect(nullptr, 0); }, "client"},
      {"heartbeat without client",
       [] { return zorvane_client_run_heartbeat(nullptr); }, "client"},
      {"stop without client", [] { return zorvane_client_stop(nullptr); },
       "client"},
      {"request line without client",
       [&] {
         return zorvane_client_request_line(nullptr, "{\"type\":\"PING\"}",
                                            buffer, sizeof buffer, &length);
       },
       "client", true},
      {"request line without request",
       [&] {
         return zorvane_client_request_line(client_, nullptr, buffer,
                                            sizeof buffer, &length);
       },
       "request_json", true},
      {"request line that is not JSON",
       [&] {
         return zorvane_client_request_line(client_, "PING", buffer,
                                            sizeof buffer, &length);
       },
       "request_json", true},
      {"request line without a type",
       [&] {
         return zorvane_client_request_line(client_, "{\"path\":\"/x\"}",
                                            buffer, sizeof buffer, &length);
       },
       "no type", true},
      {"request with a size but no buffer",
       [&] {
         // A size of 8 promises a buffer that is not there. Accepting it would mean writing
         // through NULL, so the call is refused before it sends.
         return zorvane_client_request(client_, ZORVANE_REQUEST_PING, nullptr,
                                       nullptr, nullptr, 8, &length);
       },
       "reply is NULL"},
      {"request of an unknown type",
       [&] {
         // A number that is no request type. The message repeats it, so the caller can see what
         // was passed.
         return zorvane_client_request(client_, 42, nullptr, nullptr, buffer,
                                       sizeof buffer, &length);
       },
       "unknown request type 42", true},
      {"allocating request without reply",
       [&] {
         return zorvane_client_request_line_alloc(client_, "{\"type\":\"X\"}",
                                                  nullptr);
       },
       "reply"},
      {"allocating request without client",
       [&] {
         return zorvane_client_request_line_alloc(nullptr, "{\"type\":\"X\"}",
                                                  &text);
       },
       "client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case; otherwise the buffer cleared by one case would make the next one
    // pass without doing anything.
    std::strcpy(buffer, "unset");
    length = 99;
    EXPECT_EQ(c.call(), ZORVANE_ERR_INVALID_ARGUMENT);
    EXPECT_THAT(zorvane_last_error(), HasSubstr(c.error));
    EXPECT_EQ(made, nullptr);
    // No string is handed out on a refusal, so there is nothing to free.
    EXPECT_EQ(text, nullptr);
    // A refused request leaves an empty reply behind, not an old one.
    if (c.takes_buffer) {
      EXPECT_STREQ(buffer, "");
      EXPECT_EQ(length, 0u);
    }
  }
  // NULL counts as not connected, and the two calls below accept it and do nothing, so cleanup
  // code needs no check of its own.
  EXPECT_EQ(zorvane_client_is_connected(nullptr), 0);
  zorvane_client_destroy(nullptr);
  zorvane_string_free(nullptr);
  // The error belongs to the thread that failed.
  std::string elsewhere = "unset";
  // The cases above have left an error on the test's thread. A new thread must not see it.
  std::thread([&] { elsewhere = zorvane_last_error(); }).join();
  EXPECT_EQ(elsewhere, "");

  // None of them sent anything: the next line is the next good request's.
  Outcome ping = Exchange(
      *core,
      [&](char* r, size_t n, size_t* len) {
        return zorvane_client_request(client_, ZORVANE_REQUEST_PING, nullptr,
                                      nullptr, r, n, len);
      },
      "{\"type\":\"PING\",\"version\":\"4.2.0\"}\n", "{\"type\":\"PONG\"}\n");
  EXPECT_EQ(ping.status, ZORVANE_OK) << ping.error;
  EXPECT_EQ(ping.reply, "{\"type\":\"PONG\"}");
  EXPECT_STREQ(zorvane_status_name(ZORVANE_ERR_INVALID_ARGUMENT),
               "ZORVANE_ERR_INVALID_ARGUMENT");
  // A number without a name still gives a string that can be printed.
  EXPECT_STREQ(zorvane_status_name(-1), "ZORVANE_ERR_UNKNOWN");
}

TEST_F(ClientCApiTest, FailuresOfThePipeAreTheirOwnStatus) {
  char reply[64];
  // Nobody listens: one dial with no pause, and the real clock untouched.
  zorvane_client* absent = nullptr;
  // Made through the public function, so it runs on the real clock; the timeout of 0 below keeps
  // the test from waiting.
  ASSERT_EQ(zorvane_client_create(name_.c_str(), 0, nullptr, &absent),
            ZORVANE_OK);
  EXPECT_EQ(zorvane_client_connect(absent, 0), ZORVANE_ERR_NOT_FOUND);
  // The message names the pipe that was dialled.
  EXPECT_THAT(zorvane_last_error(), HasSubstr(name_));
  EXPECT_EQ(zorvane_client_is_connected(absent), 0);
  // Not connected: nothing to send on.
  EXPECT_EQ(zorvane_client_request(absent, ZORVANE_REQUEST_PING, nullptr,
                                   nullptr, reply, sizeof reply, nullptr),
            ZORVANE_ERR_CLOSED);
  // A request does not dial by itself; without a connection it fails at once.
  EXPECT_THAT(zorvane_last_error(), HasSubstr("not connected"));
  zorvane_client_destroy(absent);

  // A server that is not the Core of the pid given.
  Listen();
  zorvane_client* stranger = nullptr;
  // The listener lives in this very process, so the server's pid is CurrentProcessId() and one
  // more is sure to differ.
  ASSERT_EQ(zorvane_client_create(name_.c_str(), CurrentProcessId() + 1,
                                  nullptr, &stranger),
            ZORVANE_OK);
  // Somebody does answer here, so the status differs from the one for an absent pipe.
  EXPECT_EQ(zorvane_client_connect(stranger, 0), ZORVANE_ERR_NOT_CORE);
  EXPECT_THAT(
      zorvane_last_error(),
      HasSubstr("not the Core PID=" + std::to_string(CurrentProcessId() + 1)));
  zorvane_client_destroy(stranger);
}

TEST_F(ClientCApiTest, ConnectRetriesOnTheClockUntilItsTimeoutRunsOut) {
  MakeClient();
  auto connected = std::async(
      std::launch::async, [&] { return zorvane_client_connect(client_, 250); });
  // Dials at 0, 100 and 250 ms: the second pause ends at the deadline.
  clock_.BlockUntilWaitsBegun(1);
  // Moves the clock only after the client has begun its pause. An earlier step would pass before
  // the pause starts, and the dials would no longer fall at the times given above.
  clock_.Advance(milliseconds(100));
  clock_.BlockUntilWaitsBegun(2);
  // 100 + 150 reaches 250, the end of the timeout, where the last dial is made.
  clock_.Advance(milliseconds(150));
  // Running out of time gives the status of the failed dial; ZORVANE_ERR_TIMED_OUT is what a
  // request without a reply returns.
  EXPECT_EQ(connected.get(), ZORVANE_ERR_NOT_FOUND);
  // The second pause is cut to the 150 ms that are left of 250 after the first 100.
  EXPECT_EQ(Pauses(),
            (std::vector<Duration>{milliseconds(100), milliseconds(150)}));
  // After the dial at the deadline no third pause was begun.
  EXPECT_EQ(clock_.WaitsBegun(), 2u);

  // Without a timeout it waits until a Core listens.
  connected = std::async(std::launch::async,
                         [&] { return zorvane_client_connect(client_, -1); });
  // The count goes on from the first connect, which made two waits, so the third is the first
  // pause of this one.
  clock_.BlockUntilWaitsBegun(3);
  // Listening before the clock moves makes sure that the next dial finds the pipe.
  Listen();
  // Enough to end the pause: a new connect starts again with the short one of 100 ms.
  clock_.Advance(milliseconds(100));
  EXPECT_EQ(connected.get(), ZORVANE_OK) << zorvane_last_error();
  EXPECT_NE(Accept(), nullptr);
  EXPECT_EQ(zorvane_client_is_connected(client_), 1);
}

TEST_F(ClientCApiTest, StopEndsAConnectThatWaitsForTheCore) {
  MakeClient();
  auto connected = std::async(std::launch::async, [&] {
    zorvane_status status = zorvane_client_connect(client_, -1);
    // The text is copied on the thread that made the call, since another thread would read its own
    // empty error.
    return std::make_pair(status, std::string(zorvane_last_error()));
  });
  clock_.BlockUntilWaitsBegun(1);
  // The clock is not moved, so it is the stop and not the end of a pause that wakes the waiting
  // connect.
  EXPECT_EQ(zorvane_client_stop(client_), ZORVANE_OK);
  auto [status, error] = connected.get();
  EXPECT_EQ(status, ZORVANE_ERR_CANCELLED);
  EXPECT_THAT(error, HasSubstr(name_));  // the last dial's error
  // For good: a later connect gives up at once, even with a Core there.
  Listen();
  // Called on the test's own thread, which works only because a stopped client does not wait: -1
  // sets no limit.
  EXPECT_EQ(zorvane_client_connect(client_, -1), ZORVANE_ERR_CANCELLED);
  EXPECT_EQ(zorvane_client_is_connected(client_), 0);
}

TEST_F(ClientCApiTest, ANoReplyTimesOutOnTheClockAndDropsTheConnection) {
  std::unique_ptr<PipeConnection> core = ConnectedClient();
  ASSERT_NE(core, nullptr);
  auto replied = std::async(std::launch::async, [&] {
    char reply[64];
    return zorvane_client_request(client_, ZORVANE_REQUEST_STATUS, nullptr,
                                  nullptr, reply, sizeof reply, nullptr);
  });
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"STATUS\"}\n");
  // Ten seconds are enough to run out the wait for a reply, and cost no real time on the manual
  // clock.
  clock_.Advance(seconds(10));
  EXPECT_EQ(replied.get(), ZORVANE_ERR_TIMED_OUT);
  // With the connection gone, a late reply cannot be taken for the answer to a later request.
  EXPECT_EQ(zorvane_client_is_connected(client_), 0);
  ExpectClientGone(*core);
}

TEST_F(ClientCApiTest, StopFromAnotherThreadEndsTheHeartbeat) {
  Listen();
  MakeClient();
  // No connect comes first: the heartbeat dials the pipe itself.
  auto heartbeat = std::async(std::launch::async, [&] {
    return zorvane_client_run_heartbeat(client_);
  });
  std::unique_ptr<PipeConnection> core = Accept();
  ASSERT_NE(core, nullptr);
  // The first PING goes out at once; the clock has not moved yet.
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"PING\",\"version\":\"4.2.0\"}\n");
  SendText(*core, "{\"type\":\"PONG\"}\n");
  // The pause between two beats must have begun before the clock is advanced over it.
  clock_.BlockUntilWaitsBegun(1);
  // The next PING is due five seconds after the answered one.
  clock_.Advance(seconds(5));
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"PING\",\"version\":\"4.2.0\"}\n");
  SendText(*core, "{\"type\":\"PONG\"}\n");
  // The heartbeat is now pausing on a clock that stands still, so no PING can slip in front of the
  // STATUS request below.
  clock_.BlockUntilWaitsBegun(2);
  // One heartbeat a handle; requests share its connection meanwhile.
  EXPECT_EQ(zorvane_client_run_heartbeat(client_), ZORVANE_ERR_IN_USE);
  Outcome status = Exchange(
      *core,
      [&](char* r, size_t n, size_t* len) {
        return zorvane_client_request(client_, ZORVANE_REQUEST_STATUS, nullptr,
                                      nullptr, r, n, len);
      },
      "{\"type\":\"STATUS\"}\n", "{\"type\":\"STATUS\"}\n");
  EXPECT_EQ(status.status, ZORVANE_OK) << status.error;

  // Called from the test's thread while the heartbeat waits on its own; the clock is not moved to
  // help it.
  EXPECT_EQ(zorvane_client_stop(client_), ZORVANE_OK);
  ASSERT_EQ(heartbeat.wait_for(kPrompt), std::future_status::ready);
  // Being stopped is the regular end of a heartbeat, so it returns ZORVANE_OK, where a stopped
  // connect returns ZORVANE_ERR_CANCELLED.
  EXPECT_EQ(heartbeat.get(), ZORVANE_OK);
  EXPECT_EQ(zorvane_client_is_connected(client_), 0);
  ExpectClientGone(*core);
  // Stopped for good: a later heartbeat returns at once.
  EXPECT_EQ(zorvane_client_run_heartbeat(client_), ZORVANE_OK);
}

TEST_F(ClientCApiTest, DestroyEndsTheCallsStillRunning) {
  Listen();
  MakeClient();
  auto heartbeat = std::async(std::launch::async, [&] {
    return zorvane_client_run_heartbeat(client_);
  });
  std::unique_ptr<PipeConnection> core = Accept();
  ASSERT_NE(core, nullptr);
  // The PING waits for its reply, which never comes, on a clock that stands
  // still: destroy must end it, and wait for it.
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"PING\",\"version\":\"4.2.0\"}\n");
  // Sets client_ to nullptr in the same step, so that TearDown does not destroy the handle a
  // second time.
  zorvane_client_destroy(std::exchange(client_, nullptr));
  ASSERT_EQ(heartbeat.wait_for(kPrompt), std::future_status::ready);
  // Ending by destroy looks to the caller just like ending by stop.
  EXPECT_EQ(heartbeat.get(), ZORVANE_OK);
  ExpectClientGone(*core);
}

TEST_F(ClientCApiTest, DestroyWaitsForTheCallsStillRunning) {
  Listen();
  // The heartbeat's thread is held inside the library, in the report of its
  // first PONG, until the test lets it go.
  std::promise<void> entered;
  // Fulfilled by the test to let the held callback go on; entered tells the test that the callback
  // has been reached.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A second PONG must neither block nor fulfil the promise again, which would throw.
  std::atomic<bool> first{true};
  // Built here and not in MakeClient because the callback differs. The version is left unset, so
  // the PING expected below carries none.
  ClientOptions options;
  options.pipe_name = name_;
  options.on_event = [&](const ClientEvent& event) {
    // The order of the two conditions matters: other events end at the first and do not use up the
    // flag.
    if (event.kind != ClientEvent::Kind::kPong || !first.exchange(false)) {
      return;
    }
    entered.set_value();
    released.wait();
  };
  ASSERT_EQ(NewClientHandle(options, clock_, &client_), ZORVANE_OK);
  // Takes the handle away from the fixture, since this test destroys it on another thread.
  zorvane_client* handle = std::exchange(client_, nullptr);
  auto heartbeat = std::async(std::launch::async, [handle] {
    return zorvane_client_run_heartbeat(handle);
  });
  std::unique_ptr<PipeConnection> core = Accept();
  // Only an EXPECT: returning early would leave the heartbeat running, and the future's destructor
  // would wait for it without anyone to stop it.
  EXPECT_NE(core, nullptr);
  if (core != nullptr) {
    EXPECT_EQ(ExpectLine(*core), "{\"type\":\"PING\"}\n");
    SendText(*core, "{\"type\":\"PONG\"}\n");
  }
  // From here on the heartbeat's thread is known to be inside the library.
  EXPECT_EQ(entered.get_future().wait_for(kPrompt), std::future_status::ready);

  // Runs on a thread of its own because it has to block until the callback is released below.
  auto destroyed = std::async(std::launch::async,
                              [handle] { zorvane_client_destroy(handle); });
  // Destroy has stopped the heartbeat and closed its connection; the call
  // is still inside the library, and destroy waits for it.
  if (core != nullptr) ExpectClientGone(*core);
  // A destroy that does not wait returns at once; the bound only gives it
  // the time to do so, and a right one never returns here.
  EXPECT_NE(destroyed.wait_for(milliseconds(100)), std::future_status::ready)
      << "destroy returned while a call ran";
  // Lets the callback return; the heartbeat can then end, and destroy after it.
  release.set_value();
  EXPECT_EQ(destroyed.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(heartbeat.get(), ZORVANE_OK);
}

// What the reply accessors read of a reply line; a member the reply lacks
// reads as "" or 0.
struct ReadReply {
  // Copies of the texts, so the values stay usable after the reply is freed.
  std::string type, version, error, state;
  // Before has_exit, whose initializer writes it.
  long exit_code = -12345;  // left as it is without a last exit code
  long epoch = 0;
  int has_core = 0;
  long core_pid = 0, core_epoch = 0, crashes = 0, command_pid = 0, uptime = 0;
  int distress = 0, gave_up = 0, has_exit = 0;

  // Calls the accessors whatever the reply holds, including for a NULL reply. The text accessors
  // must therefore return "" and not NULL, from which a std::string cannot be built.
  explicit ReadReply(const zorvane_reply* r)
      : type(zorvane_reply_type(r)),
        version(zorvane_reply_version(r)),
        error(zorvane_reply_error(r)),
        state(zorvane_reply_core_state(r)),
        epoch(zorvane_reply_epoch(r)),
        has_core(zorvane_reply_has_core_status(r)),
        core_pid(zorvane_reply_core_pid(r)),
        core_epoch(zorvane_reply_core_epoch(r)),
        crashes(zorvane_reply_crash_count(r)),
        command_pid(zorvane_reply_command_pid(r)),
        uptime(zorvane_reply_command_uptime_s(r)),
        distress(zorvane_reply_distress(r)),
        gave_up(zorvane_reply_gave_up(r)),
        has_exit(zorvane_reply_last_exit_code(r, &exit_code)) {}
};

TEST(ClientCApiReplyTest, AccessorsReadTheMembersOfEachReply) {
  // Left open inside "command", so that each block can add members and close it: "}}" ends the
  // command and the reply, while "}" followed by more members ends only the command.
  const std::string core_status =
      "{\"type\":\"CORE_STATUS\",\"version\":\"2.0.1\",\"core\":{\"pid\":"
      "4242,\"epoch\":7,\"state\":\"GRACE_WINDOW\",\"crash_count\":3,"
      "\"distress\":true,\"gave_up\":false},\"command\":{\"pid\":4300,"
      "\"uptime_s\":12";
  {
    SCOPED_TRACE("CORE_STATUS after a Command ended");
    zorvane_reply* reply = nullptr;
    ASSERT_EQ(
        zorvane_reply_parse(
            (core_status + ",\"last_exit_code\":137}}\n").c_str(), &reply),
        ZORVANE_OK)
        << zorvane_last_error();
    ReadReply got(reply);
    EXPECT_EQ(got.type, "CORE_STATUS");
    EXPECT_EQ(got.version, "2.0.1");
    EXPECT_EQ(got.has_core, 1);
    EXPECT_EQ(got.core_pid, 4242);
    EXPECT_EQ(got.core_epoch, 7);
    EXPECT_EQ(got.state, "GRACE_WINDOW");
    EXPECT_EQ(got.crashes, 3);
    EXPECT_EQ(got.distress, 1);
    EXPECT_EQ(got.gave_up, 0);
    EXPECT_EQ(got.command_pid, 4300);
    EXPECT_EQ(got.uptime, 12);
    EXPECT_EQ(got.has_exit, 1);
    EXPECT_EQ(got.exit_code, 137);
    // The out pointer may be NULL when only the presence of an exit code is of interest.
    EXPECT_EQ(zorvane_reply_last_exit_code(reply, nullptr), 1);
    zorvane_reply_free(reply);
  }
  {
    SCOPED_TRACE("CORE_STATUS with the newest update's record");
    // Encoded with the program's own EncodeUpdateRecord, so the test follows its format and does
    // not repeat it by hand.
    UpdateRecord update;
    update.Id = 12;
    update.Kind = UpdateKind::kCore;
    update.Path = "/opt/zorvane/core.new";
    update.FromVersion = "1.0";
    update.ToVersion = "1.1";
    update.Outcome = UpdateOutcome::kRolledBack;
    update.Reason = "no heartbeat";
    zorvane_reply* reply = nullptr;
    ASSERT_EQ(zorvane_reply_parse((core_status + "},\"last_update\":" +
                                   EncodeUpdateRecord(update) + "}")
                                      .c_str(),
                                  &reply),
              ZORVANE_OK)
        << zorvane_last_error();
    EXPECT_EQ(zorvane_reply_has_last_update(reply), 1);
    EXPECT_EQ(zorvane_reply_last_update_id(reply), 12);
    // Kind and outcome come back as words from the record, not as numbers of the enums.
    EXPECT_STREQ(zorvane_reply_last_update_kind(reply), "core");
    EXPECT_STREQ(zorvane_reply_last_update_outcome(reply), "rolled_back");
    EXPECT_STREQ(zorvane_reply_last_update_path(reply),
                 "/opt/zorvane/core.new");
    EXPECT_STREQ(zorvane_reply_last_update_from_version(reply), "1.0");
    EXPECT_STREQ(zorvane_reply_last_update_to_version(reply), "1.1");
    EXPECT_STREQ(zorvane_reply_last_update_reason(reply), "no heartbeat");
    zorvane_reply_free(reply);
  }
  {
    SCOPED_TRACE("CORE_STATUS before any Command ended");
    zorvane_reply* reply = nullptr;
    ASSERT_EQ(zorvane_reply_parse((core_status + "}}").c_str(), &reply),
              ZORVANE_OK)
        << zorvane_last_error();
    ReadReply got(reply);
    EXPECT_EQ(got.has_exit, 0);
    // Without an exit code the variable is not written, so 0 remains a real exit code and not a
    // sign of absence.
    EXPECT_EQ(got.exit_code, -12345);
    // No update yet: none of its members.
    EXPECT_EQ(zorvane_reply_has_last_update(reply), 0);
    // Members of an absent record read as 0 or "", so has_last_update is what tells whether there
    // is one.
    EXPECT_EQ(zorvane_reply_last_update_id(reply), 0);
    EXPECT_STREQ(zorvane_reply_last_update_outcome(reply), "");
    zorvane_reply_free(reply);
  }

  // Plain replies, with and without a line end. The last row shows that a JSON null is accepted
  // and reads as a reply without members.
  struct Case {
    const char* line;
    std::string type, version, error;
    long epoch;
  } cases[] = {
      {"{\"type\":\"PONG\"}", "PONG", "", "", 0},
      {"{\"type\":\"STATUS\",\"version\":\"2.0.1\"}\r\n", "STATUS", "2.0.1", "",
       0},
      {"{\"type\":\"ERROR\",\"error\":\"path required\"}", "ERROR", "",
       "path required", 0},
      {"{\"type\":\"OK\",\"epoch\":9}", "OK", "", "", 9},
      {"null", "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    zorvane_reply* reply = nullptr;
    ASSERT_EQ(zorvane_reply_parse(c.line, &reply), ZORVANE_OK)
        << zorvane_last_error();
    // Parsing that succeeds leaves no error text of an earlier call behind.
    EXPECT_STREQ(zorvane_last_error(), "");
    ReadReply got(reply);
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.epoch, c.epoch);
    // Not a CORE_STATUS reply: no details.
    EXPECT_EQ(got.has_core, 0);
    EXPECT_EQ(got.core_pid, 0);
    EXPECT_EQ(got.state, "");
    EXPECT_EQ(got.has_exit, 0);
    zorvane_reply_free(reply);
  }
}

TEST(ClientCApiReplyTest, BadLinesAndNullsAreRefused) {
  struct Case {
    const char* line;
    const char* error;  // a part of zorvane_last_error
  } cases[] = {
      {"{\"type\":", "reply: "},
      {"[1,2]", "reply: "},
      {"{\"type\":7}", "reply: "},
      {"{\"type\":\"PONG\"} {\"type\":\"PONG\"}", "reply: "},
      {nullptr, "reply_json is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line == nullptr ? "NULL" : c.line);
    // A pointer that is not NULL and is never followed: only its being reset shows that a failed
    // parse clears the output.
    zorvane_reply* reply = reinterpret_cast<zorvane_reply*>(&cases);
    EXPECT_EQ(zorvane_reply_parse(c.line, &reply),
              ZORVANE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(reply, nullptr);
    // The fault in the line is reported with "reply: " in front, and a NULL argument by its name.
    EXPECT_THAT(zorvane_last_error(), HasSubstr(c.error));
  }
  EXPECT_EQ(zorvane_reply_parse("{}", nullptr), ZORVANE_ERR_INVALID_ARGUMENT);
  // A NULL reply reads as one without members, and frees as nothing.
  ReadReply none(nullptr);
  EXPECT_EQ(none.type, "");
  EXPECT_EQ(none.epoch, 0);
  EXPECT_EQ(none.has_core, 0);
  EXPECT_EQ(none.has_exit, 0);
  zorvane_reply_free(nullptr);
}

TEST_F(ClientCApiTest, ARequestsReplyComesBackDecoded) {
  std::unique_ptr<PipeConnection> core = ConnectedClient();
  ASSERT_NE(core, nullptr);
  // Starts the request on another thread, because it blocks until the test has answered. Type and
  // path are captured by value, as the helper returns before the thread is done.
  auto call = [&](int type, const char* path) {
    return std::async(std::launch::async, [this, type, path] {
      zorvane_reply* reply = nullptr;
      zorvane_status status =
          zorvane_client_request_reply(client_, type, path, nullptr, &reply);
      // The reply passes to the test, which has to free it when it is not NULL.
      return std::make_pair(status, reply);
    });
  };

  auto refused = call(ZORVANE_REQUEST_APPLY_UPDATE, "/opt/x.new");
  EXPECT_EQ(ExpectLine(*core),
            "{\"type\":\"APPLY_UPDATE\",\"path\":\"/opt/x.new\"}\n");
  SendText(*core, "{\"type\":\"BUSY\",\"error\":\"grace window\"}\n");
  auto [status, reply] = refused.get();
  // The status tells only whether the exchange worked. The Core's refusal, BUSY, is in the reply,
  // so a caller has to look at its type as well.
  ASSERT_EQ(status, ZORVANE_OK);
  EXPECT_STREQ(zorvane_reply_type(reply), "BUSY");
  EXPECT_STREQ(zorvane_reply_error(reply), "grace window");
  zorvane_reply_free(reply);

  // A line from the Core that does not decode is the Core's failure.
  auto garbled = call(ZORVANE_REQUEST_STATUS, nullptr);
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"STATUS\"}\n");
  SendText(*core, "{\"type\":[]}\n");
  auto [bad_status, bad_reply] = garbled.get();
  EXPECT_NE(bad_status, ZORVANE_OK);
  // zorvane_reply_parse reports such a line as a bad argument, since there the caller supplied it.
  // Here it came from the Core, so the caller must not be blamed.
  EXPECT_NE(bad_status, ZORVANE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(bad_reply, nullptr);

  zorvane_reply* untouched = nullptr;
  // An unknown type is refused before sending, so no line has to be read or answered here.
  EXPECT_EQ(
      zorvane_client_request_reply(client_, 99, nullptr, nullptr, &untouched),
      ZORVANE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(zorvane_client_request_reply(client_, ZORVANE_REQUEST_STATUS,
                                         nullptr, nullptr, nullptr),
            ZORVANE_ERR_INVALID_ARGUMENT);
}

#if !defined(_WIN32)
// The default name on Linux, in a runtime directory of the test's own (on
// Windows the pipe of that name is the machine's).
// The wait on a verdict from C: the status first, the update once the Core
// is idle, then the status until the update's own record has its outcome.
TEST_F(ClientCApiTest, AnUpdateWaitedOnReturnsItsRecord) {
  std::unique_ptr<PipeConnection> core = ConnectedClient();
  ASSERT_NE(core, nullptr);
  // Starts with -1, so that the check for ZORVANE_UPDATE_VERDICT cannot pass by chance.
  int end = -1;
  char* result = nullptr;
  auto done = std::async(std::launch::async, [&] {
    return zorvane_client_update_wait(client_, ZORVANE_UPDATE_COMMAND,
                                      "/opt/zorvane/cmd.new", nullptr, 0, 60000,
                                      &end, &result);
  });
  const std::string status_before =
      "{\"type\":\"CORE_STATUS\",\"core\":{\"pid\":1,\"epoch\":3,"
      "\"state\":\"IDLE\",\"crash_count\":0,\"distress\":false,"
      "\"gave_up\":false},\"command\":{\"pid\":9,\"uptime_s\":5}}\n";
  // The status is asked for before the update is sent. It carries no last_update, so a record that
  // turns up later belongs to this update.
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"CORE_STATUS\"}\n");
  SendText(*core, status_before);
  EXPECT_EQ(ExpectLine(*core),
            "{\"type\":\"APPLY_UPDATE\",\"path\":\"/opt/zorvane/cmd.new\"}\n");
  // Accepting the update is not yet the verdict; the call goes on to ask for the status again. The
  // clock is never advanced here, so this second status comes without a pause.
  SendText(*core, "{\"type\":\"OK\"}\n");
  EXPECT_EQ(ExpectLine(*core), "{\"type\":\"CORE_STATUS\"}\n");
  UpdateRecord kept;
  kept.Id = 1;
  kept.Path = "/opt/zorvane/cmd.new";
  kept.Outcome = UpdateOutcome::kKept;
  std::string status_after = status_before;
  // The text ends in "}}" and a line end. Two characters from the end lies between the two braces,
  // so the new member lands in the outer object, after "command" is closed.
  status_after.insert(status_after.size() - 2,
                      ",\"last_update\":" + EncodeUpdateRecord(kept));
  SendText(*core, status_after);
  ASSERT_EQ(done.get(), ZORVANE_OK) << zorvane_last_error();
  EXPECT_EQ(end, ZORVANE_UPDATE_VERDICT);
  ASSERT_NE(result, nullptr);
  // The caller gets the record itself as JSON, not the whole status around it.
  EXPECT_EQ(std::string(result), EncodeUpdateRecord(kept));
  zorvane_string_free(result);

  // Arguments it refuses before anything is sent.
  EXPECT_EQ(zorvane_client_update_wait(client_, 7, "/x", nullptr, 0, 1000, &end,
                                       &result),
            ZORVANE_ERR_INVALID_ARGUMENT);
  // Like the call above but with a known kind and a 0 in the place of its 1000, which is refused.
  EXPECT_EQ(zorvane_client_update_wait(client_, ZORVANE_UPDATE_CORE, "/x",
                                       nullptr, 0, 0, &end, &result),
            ZORVANE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zorvane_client_update_wait(client_, ZORVANE_UPDATE_CORE, "",
                                       nullptr, 0, 1000, &end, &result),
            ZORVANE_ERR_INVALID_ARGUMENT);
  // The pointer still held the string freed above when the refused calls began; they have reset
  // it, so it cannot be freed twice.
  EXPECT_EQ(result, nullptr);
}

TEST_F(ClientCApiTest, NoPipeNameMeansTheCoresOwnPipe) {
  ScratchDir scratch;
  // Set before both the listener and the client are made, so that both find the pipe in the same
  // directory and no Core running on the machine is reached.
  ScopedEnv env("ZORVANE_RUNTIME_DIR", scratch.Path("run"));
  // The name that a client created with NULL has to dial.
  auto listener = ListenPipe("zorvane-core");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  ASSERT_EQ(zorvane_client_create(nullptr, 0, nullptr, &client_), ZORVANE_OK);
  EXPECT_EQ(zorvane_client_connect(client_, 0), ZORVANE_OK)
      << zorvane_last_error();
  EXPECT_TRUE((*listener)->Accept().ok());
}
#endif

}  // namespace
}  // namespace zorvane
