// The pipe's message codec and request handlers, without a pipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ipc/ipc_message.h"
#include "core/ipc/ipc_server.h"
#include "core/ipc/line_reader.h"
#include "platform/service_host.h"
#include "tests/support/fake_pipe.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(IpcCodecTest, EncodesRepliesCompactlyWithOnlySetMembers) {
  struct Case {
    IPCMessage message;
    std::string line;
  } cases[] = {
      {{.Type = "PONG"}, "{\"type\":\"PONG\"}\n"},
      {{}, "{\"type\":\"\"}\n"},
      {{.Type = "ERROR", .Error = "path required"},
       "{\"type\":\"ERROR\",\"error\":\"path required\"}\n"},
      {{.Type = "STATUS", .Version = "1.2.3"},
       "{\"type\":\"STATUS\",\"version\":\"1.2.3\"}\n"},
      {{.Type = "X",
        .Path = "C:\\a b\\<new>&.exe",
        .Version = "v\n",
        .Error = "e",
        .ExpectedHash = "abc",
        .Epoch = -7},
       "{\"type\":\"X\",\"path\":\"C:\\\\a b\\\\\\u003cnew\\u003e\\u0026.exe\","
       "\"version\":\"v\\n\",\"error\":\"e\",\"expected_hash\":\"abc\","
       "\"epoch\":-7}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeIPCMessage(c.message), c.line);
}

// The CORE_STATUS reply carries every detail, and reads back as it went out;
// its members mean nothing in any other message.
TEST(IpcCodecTest, CoreStatusDetailsGoOutWholeAndReadBack) {
  IPCMessage reply{.Type = "CORE_STATUS", .Version = "2.0.1"};
  // The zeros are deliberate: within the details a zero is a value to report, so it must be
  // written out and not dropped like an unset member of the message.
  reply.Details = CoreStatusDetails{.CorePid = 812,
                                    .CoreEpoch = 9,
                                    .State = "GRACE_WINDOW",
                                    .CrashCount = 5,
                                    .Distress = true,
                                    .GaveUp = true,
                                    .CommandPid = 0,
                                    .CommandUptimeSeconds = 0,
                                    .LastExitCode = 0};
  // The flat struct is split into two objects: CorePid becomes "pid" under "core", and CommandPid
  // becomes "pid" under "command". Both keys have the same name, so the object around them is what
  // tells them apart.
  const std::string line =
      "{\"type\":\"CORE_STATUS\",\"version\":\"2.0.1\",\"core\":{\"pid\":812,"
      "\"epoch\":9,\"state\":\"GRACE_WINDOW\",\"crash_count\":5,"
      "\"distress\":true,\"gave_up\":true},\"command\":{\"pid\":0,"
      "\"uptime_s\":0,\"last_exit_code\":0}}\n";
  EXPECT_EQ(EncodeIPCMessage(reply), line);
  EXPECT_EQ(DecodeIPCMessage(line).value(), reply);

  // No Command has ended yet: no exit code at all, which is not 0.
  reply.Details->LastExitCode.reset();
  const std::string encoded = EncodeIPCMessage(reply);
  // The key itself has to be missing. Writing 0 or null would leave a reader to guess whether a
  // Command had ended.
  EXPECT_THAT(encoded, ::testing::Not(::testing::HasSubstr("last_exit")));
  EXPECT_EQ(DecodeIPCMessage(encoded).value(), reply);

  // "core" is a number here, where a CORE_STATUS message has an object. Decoding still succeeds,
  // because the type decides whether the member is looked at.
  auto ping = DecodeIPCMessage("{\"type\":\"PING\",\"core\":7}");
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  EXPECT_FALSE(ping->Details.has_value());
  // In a CORE_STATUS message the same member is read, and a pid of the wrong type fails the whole
  // message.
  EXPECT_FALSE(
      DecodeIPCMessage("{\"type\":\"CORE_STATUS\",\"core\":{\"pid\":\"x\"}}")
          .ok());
}

// Names match whatever their case, and the last of several equal names wins. A null leaves its
// member unset, unknown members are skipped, and blanks around the object are allowed. The epoch
// must be written as a plain integer that fits 64 signed bits: 1e3 is refused although its value
// is whole, and 9223372036854775808 is one past the maximum. Anything after the object fails the
// line. A lone surrogate does not; it becomes U+FFFD, the three bytes in the last row.
TEST(IpcCodecTest, DecodesRequestsByTheReadingRules) {
  struct Case {
    std::string line;
    // Where this is false the row's message is an unused filler.
    bool valid;
    IPCMessage message;
  } cases[] = {
      {"{\"type\":\"PING\"}\n", true, {.Type = "PING"}},
      {"  {\"type\":\"PING\",\"version\":\"1.0.0\"}\r\n",
       true,
       {.Type = "PING", .Version = "1.0.0"}},
      {"{\"Type\":\"STATUS\"}\n", true, {.Type = "STATUS"}},
      {"{\"TYPE\":\"a\",\"type\":\"b\"}\n", true, {.Type = "b"}},
      {"{\"type\":\"a\",\"type\":\"b\"}\n", true, {.Type = "b"}},
      {"null\n", true, {}},
      {"{\"type\":null,\"path\":null}\n", true, {}},
      {"{\"type\":\"APPLY_UPDATE\",\"path\":\"/"
       "x\",\"epoch\":5,\"error\":\"e\",\"other\":[1]}\n",
       true,
       {.Type = "APPLY_UPDATE", .Path = "/x", .Error = "e", .Epoch = 5}},
      {"{\"type\":\"PING\",\"epoch\":\"5\"}\n", false, {}},
      {"{\"type\":\"PING\",\"epoch\":1.5}\n", false, {}},
      {"{\"type\":\"PING\",\"epoch\":1e3}\n", false, {}},
      {"{\"type\":\"PING\",\"epoch\":9223372036854775808}\n", false, {}},
      {"{\"type\":5}\n", false, {}},
      {"{\"type\":\"PING\"} {}\n", false, {}},
      {"[\"PING\"]\n", false, {}},
      {"\"PING\"\n", false, {}},
      {"\n", false, {}},
      {"{\"type\":\"PING\"\n", false, {}},
      {"{\"type\":\"\\ud800\"}\n", true, {.Type = "\xef\xbf\xbd"}},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeIPCMessage(c.line);
    EXPECT_EQ(decoded.ok(), c.valid) << c.line;
    // A wrong verdict has been reported just above. This guard keeps a failed decode from being
    // dereferenced and a wrongly accepted line from being compared with the filler.
    if (decoded.ok() && c.valid) {
      EXPECT_EQ(*decoded, c.message) << c.line;
    }
  }
}

// The line framing both ends of the pipe share, on an in-memory connection
// whose every Send arrives in a read of its own.
class LineReaderTest : public ::testing::Test {
 protected:
  // A connection and its reader, lines of at most `max_line` bytes.
  void Connect(size_t max_line) {
    // The reader works on *conn_, so the old one has to go before its connection is replaced
    // below. This matters when a test connects more than once.
    reader_.reset();
    // The client's end is offered first, so that Accept finds a connection waiting.
    client_ = listener_.Offer();
    auto conn = listener_.Accept();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = std::move(*conn);
    reader_ = std::make_unique<LineReader>(*conn_, max_line);
  }
  // Gives the next line with its line ending. After a failure it returns "", which no real line
  // equals since each ends in a line feed, so the caller's comparison fails as well. The ten
  // seconds are an upper bound for a test gone wrong, not a delay.
  std::string Line() {
    Result<std::string> line = reader_->ReadLine(seconds(10));
    EXPECT_TRUE(line.ok()) << line.error().message();
    return line.ok() ? *line : "";
  }

  FakePipeListener listener_;
  std::shared_ptr<FakePipeClient> client_;
  // Declared before reader_ because members are destroyed in reverse order: the reader goes first,
  // while its connection still exists.
  std::unique_ptr<PipeConnection> conn_;
  std::unique_ptr<LineReader> reader_;
};

// Everything is sent before the first read. The reader must therefore keep what follows a line
// feed for the next call, and join pieces until one comes: "thr", "e" and "e\n" make "three\n".
// The second line feed of the last piece is an empty line of its own, and the carriage return of
// "two\r\n" is left in place.
TEST_F(LineReaderTest, CutsTheStreamIntoLinesHoweverItArrives) {
  Connect(64);
  client_->Send("one\ntwo\r\nthr");
  client_->Send("e");
  client_->Send("e\n\n");
  EXPECT_EQ(Line(), "one\n");
  EXPECT_EQ(Line(), "two\r\n");
  EXPECT_EQ(Line(), "three\n");
  EXPECT_EQ(Line(), "\n");
}

TEST_F(LineReaderTest, ALineAlreadyReadNeedsNoTime) {
  Connect(64);
  // One piece holds a whole line and the start of another, so "hal" is left in the reader after
  // the first line is taken.
  client_->Send("ready\nhal");
  EXPECT_EQ(Line(), "ready\n");
  // What is left is no line; with no time to wait for the rest, none comes.
  Result<std::string> late = reader_->ReadLine(milliseconds(0));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimedOut)) << late.error().message();
  // Running out of time must not look like an oversized line; callers can tell the two apart by
  // this flag.
  EXPECT_FALSE(reader_->too_long());
}

// The limit counts the bytes before the line feed: "12345678\n" is nine bytes long and passes a
// limit of 8. A ninth byte of text is refused, whether its line feed came in the same read or has
// not come at all. In the last case 4 + 5 bytes pass the limit, and the reader must give up
// without waiting for the end of the line.
TEST_F(LineReaderTest, LinesBeyondTheLimitAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> sends;
    bool refused;
  } cases[] = {
      {"exactly the limit", {"12345678\n"}, false},
      {"one more, line feed in the same read", {"123456789\n"}, true},
      {"one more, no line feed yet", {"1234", "56789"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection and reader for each case, so that neither bytes nor the flag of the case
    // before carry over.
    Connect(8);
    for (const std::string& piece : c.sends) client_->Send(piece);
    Result<std::string> line = reader_->ReadLine(seconds(10));
    EXPECT_EQ(!line.ok(), c.refused);
    // The flag has to agree with the result in both directions, also staying false for a line that
    // fits.
    EXPECT_EQ(reader_->too_long(), c.refused);
    if (c.refused) {
      EXPECT_EQ(line.error().message(), "read: line longer than 8 bytes");
    }
  }
}

TEST_F(LineReaderTest, TheEndOfTheStreamDropsAnUnfinishedLine) {
  Connect(64);
  client_->Send("done\nlast wor");
  // The client is gone before anything is read. The complete line must still be delivered, and the
  // end of the stream is reported on the next call.
  client_->Hangup();
  EXPECT_EQ(Line(), "done\n");
  Result<std::string> end = reader_->ReadLine(seconds(10));
  ASSERT_FALSE(end.ok());
  // The end is kClosed and not kTimedOut, and "last wor" is not passed off as a line.
  EXPECT_TRUE(end.error().Is(ErrorKind::kClosed)) << end.error().message();
  EXPECT_FALSE(reader_->too_long());
}

// The pid of the Command, and of another local client, in the fakes below.
constexpr int64_t kCommandPid = 4242;
constexpr int64_t kOtherPid = 977;

// Answers the handlers' questions as the test sets them, and records the
// work they start.
class FakeIpcSupervisor : public IpcSupervisor {
 public:
  bool IsCommandProcess(int64_t pid) override {
    // Recorded before the answer, so a test can see which pid the server asked about even when the
    // answer is no.
    asked.push_back(pid);
    return pid == command_pid;
  }
  void SetCommandVersion(const std::string& v) override {
    versions.push_back(v);
  }
  std::string RecordedVersion() override { return recorded_version; }
  CoreStatusDetails StatusDetails() override { return details; }
  CoreState GetState() const override { return state; }
  // Claims the state for an update. It succeeds from kIdle, or from any state when an operator
  // asks while `stuck` is set. On refusal the current state goes to *busy_state, from which the
  // server names it in its log; on success *busy_state is left untouched.
  bool TryBeginUpdate(CoreState next, CoreState* busy_state,
                      bool by_operator) override {
    if (state != CoreState::kIdle && !(by_operator && stuck)) {
      *busy_state = state;
      return false;
    }
    // The claim stays in place until a failed PrepareUpdate gives it back or the test sets the
    // state, so a second request finds the Core busy.
    state = next;
    return true;
  }
  // Refuses a single path and records nothing in `work`. The ": core" in the error shows a test
  // which target the server passed.
  Error ValidateUpdateSource(const std::string& path,
                             UpdateTarget target) override {
    if (path != refused_source) return {};
    return Error::Msg(path + (target == UpdateTarget::kCore ? ": core" : "") +
                      ": not executable");
  }
  Error PrepareUpdate(UpdateTarget target, const std::string& path,
                      const std::string& hash, bool downgrade) override {
    // Recorded before the outcome is known, so a failed staging shows up in `work` too. The hash
    // is added for a Core update alone, and an empty one leaves a trailing space, as in "prepare
    // /c ".
    work.push_back("prepare " + path +
                   (target == UpdateTarget::kCore ? " " + hash : "") +
                   (downgrade ? " allowing a downgrade" : ""));
    if (path != unstageable_source) return {};
    // A failed preparation gives back the claim made by TryBeginUpdate; otherwise the state would
    // stay busy with no update running.
    state = CoreState::kIdle;
    return Error::Msg("rename " + path + ": Invalid cross-device link");
  }
  // Notes the launch and returns with the state unchanged, so the update counts as still under way
  // for the rest of the test.
  void LaunchApplyUpdate(const std::string& path) override {
    work.push_back("apply " + path);
  }
  void LaunchCoreUpdate(const std::string& path,
                        const std::string& hash) override {
    work.push_back("core " + path + " " + hash);
  }
  // The server puts "cannot restart: " in front of this error, as the RestartRefused row expects.
  Error RestartGivenUp() override {
    if (!gave_up) return Error::Msg("the Core has not given up");
    work.push_back("restart");
    return {};
  }
  bool CanClearDistress() override { return can_clear; }
  void ClearDistress() override { work.push_back("clear"); }

  int64_t command_pid = kCommandPid;
  std::vector<int64_t> asked;
  CoreState state = CoreState::kIdle;
  std::string recorded_version;
  bool can_clear = false;
  bool gave_up = false;
  CoreStatusDetails details;
  std::string refused_source = "/refused";
  std::string unstageable_source = "/elsewhere";
  // A failed grace window left nothing to roll back to.
  bool stuck = false;
  std::vector<std::string> versions;
  // One list for preparing, launching, restarting and clearing, in the order of the calls, so
  // comparing it checks the sequence as well as the content.
  std::vector<std::string> work;
};

class IpcHandlerTest : public ::testing::Test {
 protected:
  // Calls the handler directly with a peer that has just a pid. By default the request comes from
  // the Command; a test passes kOtherPid to speak as any other local client.
  IPCMessage Handle(IPCMessage request, int64_t from = kCommandPid) {
    PipePeer peer;
    peer.pid = from;
    return server_.handleMessage(request, peer);
  }

  ManualClock clock_;
  LogCapture log_;
  FakeIpcSupervisor supervisor_;
  // Built from the three members above, so it has to be declared after them.
  IPCServer server_{log_.logger(), supervisor_, clock_};
};

// A heartbeat counts while it is less than 15 s old: at 14.999 s the server is healthy, and one
// millisecond later it is not. Before the first PING it is not healthy either.
TEST_F(IpcHandlerTest, PingRecordsTheHeartbeatForFifteenSeconds) {
  EXPECT_FALSE(server_.IsHealthy());
  EXPECT_EQ(EncodeIPCMessage(Handle({"PING"})), "{\"type\":\"PONG\"}\n");
  // A PING without a version is still a heartbeat but must not overwrite the recorded version with
  // an empty one.
  EXPECT_TRUE(supervisor_.versions.empty());
  EXPECT_TRUE(server_.IsHealthy());
  clock_.Advance(seconds(15) - std::chrono::milliseconds(1));
  EXPECT_TRUE(server_.IsHealthy());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(server_.IsHealthy());  // exactly 15 s is too old
  // The fields are positional: type, path, version. The empty string skips the path.
  Handle({"PING", "", "2.0.0"});
  EXPECT_TRUE(server_.IsHealthy());
  EXPECT_THAT(supervisor_.versions, ::testing::ElementsAre("2.0.0"));
}

// A monitoring check or an operator's zorvane-ctl pinging the Core must not
// keep a silent build alive through its grace window.
TEST_F(IpcHandlerTest, OnlyTheCommandsPingsAreHeartbeats) {
  // The other client gets the same PONG as the Command. The difference lies in what is recorded:
  // its PING neither starts the heartbeat nor sets a version.
  EXPECT_EQ(EncodeIPCMessage(Handle({"PING", "", "6.6.6"}, kOtherPid)),
            "{\"type\":\"PONG\"}\n");
  EXPECT_THAT(supervisor_.asked, ::testing::ElementsAre(kOtherPid));
  EXPECT_FALSE(server_.IsHealthy());
  EXPECT_TRUE(supervisor_.versions.empty());

  Handle({"PING"}, kCommandPid);
  EXPECT_TRUE(server_.IsHealthy());
  // Someone else's PINGs do not renew the Command's window either.
  clock_.Advance(seconds(10));
  // Sent 10 s after the Command's PING. The 5 s that follow bring that PING to 15 s, which is too
  // old; had this one renewed the window, the server would still be healthy at 5 s.
  Handle({"PING"}, kOtherPid);
  clock_.Advance(seconds(5));
  EXPECT_FALSE(server_.IsHealthy());
}

// The bound includes its own length: 256 bytes are recorded, 257 are answered with an error. The
// list at the end shows that the refused version never reached the supervisor.
TEST_F(IpcHandlerTest, AVersionPastTheBoundIsRefused) {
  const std::string longest(256, 'v');
  EXPECT_EQ(EncodeIPCMessage(Handle({"PING", "", longest})),
            "{\"type\":\"PONG\"}\n");
  EXPECT_EQ(EncodeIPCMessage(Handle({"PING", "", longest + "v"})),
            "{\"type\":\"ERROR\",\"error\":\"version longer than 256 "
            "bytes\"}\n");
  EXPECT_THAT(supervisor_.versions, ::testing::ElementsAre(longest));
}

// One row of the table: the state to set up, the request to send, and the three results to
// compare, namely the encoded reply, the supervisor's work and the log. An empty `work` or `log`
// is a demand too: nothing may have been started or written.
struct RequestCase {
  // Becomes part of the test's name through the lambda that ends the table, so it must be unique
  // and made of letters, digits and underscores.
  std::string name;
  // Filled by position in the order type, path, version, error, expected hash. A row with a hash
  // therefore has two empty strings before it.
  IPCMessage request;
  CoreState state;
  bool can_clear;
  std::string reply;
  std::vector<std::string> work;
  std::vector<std::string> log;
};

class IpcRequestTest : public IpcHandlerTest,
                       public ::testing::WithParamInterface<RequestCase> {};

TEST_P(IpcRequestTest, AnswersByTheTable) {
  const RequestCase& c = GetParam();
  supervisor_.state = c.state;
  supervisor_.can_clear = c.can_clear;
  // Set for every row, though the STATUS reply is the one place in the table where it shows.
  supervisor_.recorded_version = "1.4.2";
  EXPECT_EQ(EncodeIPCMessage(Handle(c.request)), c.reply);
  EXPECT_EQ(supervisor_.work, c.work);
  EXPECT_EQ(log_.Messages(), c.log);
}

// Appears twice in the log of an accepted Core update, as its first and last line.
const char kBannerLine[] =
    "info: [CORE] ========================================";

// The rows fix which check answers first. A missing path is reported even while the Core is busy;
// a busy Core answers BUSY even for a source it would refuse; then comes the source's own error,
// then the staging error, and OK last. An accepted update is prepared before it is launched, and a
// Core update needs no hash to be accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, IpcRequestTest,
    ::testing::Values(
        RequestCase{"Status",
                    {"STATUS"},
                    CoreState::kSwapping,
                    false,
                    "{\"type\":\"STATUS\",\"version\":\"1.4.2\"}\n",
                    {},
                    {}},
        RequestCase{"ApplyWithoutPathWhileBusy",
                    {"APPLY_UPDATE"},
                    CoreState::kHandoff,
                    false,
                    "{\"type\":\"ERROR\",\"error\":\"path required\"}\n",
                    {},
                    {}},
        RequestCase{"ApplyWhileBusy",
                    {"APPLY_UPDATE", "/n"},
                    CoreState::kGraceWindow,
                    false,
                    "{\"type\":\"BUSY\"}\n",
                    {},
                    {"warning: [CORE] Update rejected: Core is busy "
                     "(state=GRACE_WINDOW)"}},
        RequestCase{"Apply",
                    {"APPLY_UPDATE", "/n"},
                    CoreState::kIdle,
                    false,
                    "{\"type\":\"OK\"}\n",
                    {"prepare /n", "apply /n"},
                    {"info: [CORE] Received APPLY_UPDATE for: /n"}},
        // What cannot be staged (another volume, another mount) is refused
        // before the reply, with the system's reason, and never launched.
        RequestCase{"ApplyUnstageable",
                    {"APPLY_UPDATE", "/elsewhere"},
                    CoreState::kIdle,
                    false,
                    "{\"type\":\"ERROR\",\"error\":\"rename /elsewhere: "
                    "Invalid cross-device link\"}\n",
                    {"prepare /elsewhere"},
                    {"info: [CORE] Received APPLY_UPDATE for: /elsewhere"}},
        // A request that cannot succeed is answered with its reason, and
        // nothing is begun; a busy Core answers BUSY to it as to any other.
        RequestCase{"ApplyRefusedSource",
                    {"APPLY_UPDATE", "/refused"},
                    CoreState::kIdle,
                    false,
                    "{\"type\":\"ERROR\",\"error\":\"/refused: not "
                    "executable\"}\n",
                    {},
                    {"warning: [CORE] Update rejected: /refused: not "
                     "executable"}},
        RequestCase{"ApplyRefusedSourceWhileBusy",
                    {"APPLY_UPDATE", "/refused"},
                    CoreState::kGraceWindow,
                    false,
                    "{\"type\":\"BUSY\"}\n",
                    {},
                    {"warning: [CORE] Update rejected: Core is busy "
                     "(state=GRACE_WINDOW)"}},
        RequestCase{"CoreRefusedSource",
                    {"CORE_UPDATE", "/refused", "", "", "ab12"},
                    CoreState::kIdle,
                    false,
                    "{\"type\":\"ERROR\",\"error\":\"/refused: core: "
                    "not executable\"}\n",
                    {},
                    {"warning: [CORE] Core update rejected: /refused: core: "
                     "not executable"}},
        RequestCase{"CoreWithoutPath",
                    {"CORE_UPDATE"},
                    CoreState::kIdle,
                    false,
                    "{\"type\":\"ERROR\",\"error\":\"path required\"}\n",
                    {},
                    {}},
        RequestCase{"CoreWhileBusy",
                    {"CORE_UPDATE", "/c"},
                    CoreState::kSwapping,
                    false,
                    "{\"type\":\"BUSY\"}\n",
                    {},
                    {"warning: [CORE] Core update rejected: Core is busy "
                     "(state=SWAPPING)"}},
        RequestCase{
            "CoreWithoutHash",
            {"CORE_UPDATE", "/c"},
            CoreState::kIdle,
            false,
            "{\"type\":\"OK\"}\n",
            {"prepare /c ", "core /c "},
            {kBannerLine, "info: [CORE] CORE_UPDATE received",
             "info: [CORE] Path: /c", "info: [CORE] Hash: ",
             "info: " + std::string(ServiceManagerWords().restart_architecture),
             kBannerLine}},
        RequestCase{
            "CoreWithHash",
            {"CORE_UPDATE", "/c", "", "", "ab12"},
            CoreState::kIdle,
            false,
            "{\"type\":\"OK\"}\n",
            {"prepare /c ab12", "core /c ab12"},
            {kBannerLine, "info: [CORE] CORE_UPDATE received",
             "info: [CORE] Path: /c", "info: [CORE] Hash: ab12",
             "info: " + std::string(ServiceManagerWords().restart_architecture),
             kBannerLine}},
        RequestCase{"ClearRefused",
                    {"CLEAR_DISTRESS"},
                    CoreState::kIdle,
                    false,
                    "{\"type\":\"ERROR\",\"error\":\"cannot clear distress: "
                    "not healthy\"}\n",
                    {},
                    {}},
        RequestCase{"Clear",
                    {"CLEAR_DISTRESS"},
                    CoreState::kIdle,
                    true,
                    "{\"type\":\"OK\"}\n",
                    {"clear"},
                    {"info: [CORE] Distress flag cleared by Command"}},
        RequestCase{"RestartRefused",
                    {"RESTART"},
                    CoreState::kIdle,
                    false,
                    "{\"type\":\"ERROR\",\"error\":\"cannot restart: the "
                    "Core has not given up\"}\n",
                    {},
                    {}},
        RequestCase{"LowerCaseType",
                    {"ping"},
                    CoreState::kIdle,
                    false,
                    "{\"type\":\"ERROR\",\"error\":\"unknown message type\"}\n",
                    {},
                    {}},
        RequestCase{"EmptyType",
                    {},
                    CoreState::kIdle,
                    false,
                    "{\"type\":\"ERROR\",\"error\":\"unknown message type\"}\n",
                    {},
                    {}}),
    [](const auto& info) { return info.param.name; });

// The question comes from a client other than the Command, since the status is open to any of
// them. The details must arrive as the supervisor gave them, with the version taken from
// RecordedVersion.
TEST_F(IpcHandlerTest, CoreStatusAnswersWithTheSupervisorsDetails) {
  supervisor_.recorded_version = "3.1.0";
  supervisor_.details = {.CorePid = 77, .State = "IDLE", .CommandPid = 4242};
  IPCMessage reply = Handle({"CORE_STATUS"}, kOtherPid);
  EXPECT_EQ(reply.Type, "CORE_STATUS");
  EXPECT_EQ(reply.Version, "3.1.0");
  EXPECT_EQ(reply.Details, supervisor_.details);
  // The specified STATUS reply is as it was.
  EXPECT_EQ(EncodeIPCMessage(Handle({"STATUS"})),
            "{\"type\":\"STATUS\",\"version\":\"3.1.0\"}\n");
}

// As with the status, the sender need not be the Command. The supervisor alone decides: the
// RestartRefused row sends the same request with gave_up unset and gets an error.
TEST_F(IpcHandlerTest, RestartIsHandedToTheSupervisor) {
  supervisor_.gave_up = true;
  EXPECT_EQ(EncodeIPCMessage(Handle({"RESTART"}, kOtherPid)),
            "{\"type\":\"OK\"}\n");
  EXPECT_THAT(supervisor_.work, ::testing::ElementsAre("restart"));
}

// The first request leaves the state claimed, as the fake's launch does not finish it. Both kinds
// of update share that one state, so each is turned away, and neither leaves even a "prepare" in
// the work list.
TEST_F(IpcHandlerTest, SecondUpdateBeforeTheFirstStartsIsBusy) {
  EXPECT_EQ(Handle({"APPLY_UPDATE", "/a"}).Type, "OK");
  EXPECT_EQ(Handle({"CORE_UPDATE", "/b"}).Type, "BUSY");
  EXPECT_EQ(Handle({"APPLY_UPDATE", "/c"}).Type, "BUSY");
  EXPECT_THAT(supervisor_.work,
              ::testing::ElementsAre("prepare /a", "apply /a"));
}

// A Command whose build failed its grace window with nothing to roll back to
// keeps the Core in GRACE_WINDOW: its own requests wait, an operator's
// update (any other client) repairs the machine.
TEST_F(IpcHandlerTest, OnlyAnOperatorMayReplaceABuildThatFailedWithNoFallback) {
  supervisor_.state = CoreState::kGraceWindow;
  supervisor_.stuck = true;
  // The refusal leaves the state and `stuck` as they were, so the next request differs in its
  // sender alone. That is what shows that by_operator follows from the peer's pid.
  EXPECT_EQ(Handle({"APPLY_UPDATE", "/a"}, kCommandPid).Type, "BUSY");
  EXPECT_EQ(Handle({"APPLY_UPDATE", "/b"}, kOtherPid).Type, "OK");
  EXPECT_THAT(supervisor_.work,
              ::testing::ElementsAre("prepare /b", "apply /b"));
}

}  // namespace
}  // namespace zorvane
