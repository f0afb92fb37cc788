// zorvane-ctl against the real Core in debug mode with the demo Command
// installed beside it, and against a stand-in Core on a pipe of its own for
// what the real one cannot be made to show on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/enforcer/process_enforcer.h"
#include "core/ipc/ipc_message.h"
#include "core/supervision/update_record.h"
#include "core/version.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/system.h"
#include "tests/support/pipe_lines.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unique_pipe_name.h"
#include "tests/support/win_descendants.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr milliseconds kPrompt{10000};

// Runs zorvane-ctl to its end in `working_dir` (empty: ours), through the
// command line `runner` when one is given.
RunResult Ctl(const std::vector<std::string>& args,
              const std::string& working_dir = "",
              const std::vector<std::string>& runner = {}) {
  ProcessSpec spec;
  spec.program = ZV_CTL_EXE;
  spec.args = args;
  if (!runner.empty()) {
    spec.program = runner.front();
    spec.args.assign(runner.begin() + 1, runner.end());
    spec.args.push_back(ZV_CTL_EXE);
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  spec.working_dir = working_dir;
  RunResult result;
  auto process = StartTestProcess(spec);
  if (!process.ok()) {
    ADD_FAILURE() << "cannot start zorvane-ctl: " << process.error().message();
    return result;
  }
  auto code = (*process)->WaitFor(seconds(60));
  if (!code.ok()) {
    ADD_FAILURE() << "zorvane-ctl did not end: " << code.error().message();
    (*process)->Terminate().Ignore();
    code = (*process)->Wait();
  }
  result.exit_code = code.ok() ? *code : -1;
  result.out = (*process)->TakeStdout();
  result.err = (*process)->TakeStderr();
  return result;
}

// The line a request goes out as.
std::string RequestLine(std::string type, std::string path,
                        std::string hash = "") {
  IPCMessage m;
  m.Type = std::move(type);
  m.Path = std::move(path);
  m.ExpectedHash = std::move(hash);
  return EncodeIPCMessage(m);
}

std::string Describe(const std::vector<std::string>& args) {
  std::string text = "zorvane-ctl";
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

TEST(CtlTest, MalformedCommandLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"status", "extra"},
      {"status", "--jsn"},
      {"status", "--json", "extra"},
      {"ping", "extra"},
      {"clear-distress", "now"},
      {"restart", "now"},
      {"apply-update"},
      {"apply-update", ""},
      {"apply-update", "a", "b"},
      {"core-update"},
      {"core-update", ""},
      {"core-update", "core.new", "12ab"},
      {"core-update", "core.new", std::string(63, 'a') + "g"},
      {"core-update", "core.new", std::string(64, 'a'), "extra"},
      {"apply-update", "--json", "a"},
      {"apply-update", "--timeout", "5", "a"},
      {"apply-update", "--wait", "--timeout", "0", "a"},
      {"apply-update", "--wait", "--timeout", "1.5", "a"},
      {"apply-update", "--wait", "--timeout"},
      {"apply-update", "--wait"},
      {"apply-update", "--wait", "--colour", "a"},
      {"core-update", "--wait", "a", std::string(64, 'a'), "extra"},
      {"-pipe"},
      {"-pipe", "", "status"},
      {"-pipe", "zorvane-core"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Describe(args));
    RunResult r = Ctl(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("zorvane-ctl: "));
    EXPECT_THAT(r.err, HasSubstr("usage: zorvane-ctl"));
  }
}

TEST(CtlTest, HelpAndVersionAnswerOnStandardOutputWithZero) {
  for (const char* flag : {"--help", "-help", "-h"}) {
    SCOPED_TRACE(flag);
    RunResult r = Ctl({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, StartsWith("usage: zorvane-ctl"));
    EXPECT_THAT(r.out, HasSubstr("exit status: 0 success"));
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"--version", "-version"}) {
    SCOPED_TRACE(flag);
    RunResult r = Ctl({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("zorvane-ctl ") + kVersion + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CtlTest, NoCoreOnThePipeExitsWithThreeAfterABoundedRetry) {
  auto started = std::chrono::steady_clock::now();
  RunResult r = Ctl({"-pipe", UniquePipeName("zv-ctl"), "status"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("zorvane-ctl: no Core answers: "));
  // It retries for about two seconds, and no longer.
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, seconds(10));
}

// A Core on a pipe of the test's own: takes one connection, reads one request
// and answers it with a line chosen by the test, or closes without a word; or
// answers a request with each of `replies` in turn.
class StandInCore {
 public:
  explicit StandInCore(std::optional<std::string> reply)
      : StandInCore(reply ? std::vector<std::string>{*reply}
                          : std::vector<std::string>{}) {}
  explicit StandInCore(std::vector<std::string> replies)
      : name_(UniquePipeName("zv-ctl")) {
    auto listener = ListenPipe(name_);
    if (!listener.ok()) {
      ADD_FAILURE() << listener.error().message();
      return;
    }
    listener_ = std::move(*listener);
    thread_ = std::thread([this, replies] { serve(replies); });
  }
  ~StandInCore() { Finish(); }

  // Stops taking connections; returns the request lines that came, if any.
  std::string Finish() {
    if (listener_) listener_->Close();
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  const std::string& name() const { return name_; }

 private:
  void serve(const std::vector<std::string>& replies) {
    auto conn = listener_->Accept();
    if (!conn.ok()) return;  // closed: no client came
    size_t answered = 0;
    do {
      Result<std::string> request = ReadPipeLine(**conn, kPrompt);
      if (!request.ok()) break;
      request_ += *request;
      if (answered < replies.size()) {
        (*conn)->Write(replies[answered], kPrompt).Ignore();
      }
    } while (++answered < replies.size());
    (*conn)->Close();
  }

  const std::string name_;
  std::unique_ptr<PipeListener> listener_;
  std::thread thread_;
  std::string request_;  // written by the thread, read after join
};

TEST(CtlTest, SendsTheRequestAndMapsTheReplyToItsExitStatus) {
  ScratchDir cwd;
  const std::string hash(64, 'c');
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> reply;  // none: the stand-in closes
    std::string request;
    int64_t exit_code;
  } cases[] = {
      {{"ping"}, "{\"type\":\"PONG\"}\n", "{\"type\":\"PING\"}\n", 0},
      // What the Core answers to the status request is shown as it came
      // when it is not the detailed reply.
      {{"status"},
       "{\"type\":\"STATUS\",\"version\":\"9.9.9\"}\n",
       "{\"type\":\"CORE_STATUS\"}\n",
       0},
      {{"clear-distress"},
       "{\"type\":\"OK\"}\n",
       "{\"type\":\"CLEAR_DISTRESS\"}\n",
       0},
      {{"restart"}, "{\"type\":\"OK\"}\n", "{\"type\":\"RESTART\"}\n", 0},
      // A relative PATH is made absolute against the working directory.
      {{"apply-update", "staged/zorvane-command.new"},
       "{\"type\":\"BUSY\"}\n",
       RequestLine("APPLY_UPDATE",
                   JoinPath(cwd.path(), "staged/zorvane-command.new")),
       1},
      {{"apply-update", cwd.path() + "/a/../b.new"},
       "{\"type\":\"ERROR\",\"error\":\"path required\"}\n",
       RequestLine("APPLY_UPDATE", JoinPath(cwd.path(), "b.new")),
       1},
      // The hash goes out in lower case.
      {{"core-update", "./core.new",
        std::string(32, 'C') + std::string(32, 'c')},
       "{\"type\":\"OK\"}\n",
       RequestLine("CORE_UPDATE", JoinPath(cwd.path(), "core.new"), hash),
       0},
      {{"core-update", "core.new"},
       "{\"type\":\"OK\"}\n",
       RequestLine("CORE_UPDATE", JoinPath(cwd.path(), "core.new")),
       0},
      // The operator's leave for an older build goes with the request.
      {{"apply-update", "--allow-downgrade", "old.bin"},
       "{\"type\":\"OK\"}\n",
       EncodeIPCMessage({.Type = "APPLY_UPDATE",
                         .Path = JoinPath(cwd.path(), "old.bin"),
                         .AllowDowngrade = true}),
       0},
      // An answer it does not know, or none at all.
      {{"ping"}, "{\"type\":\"SURPRISE\"}\n", "{\"type\":\"PING\"}\n", 1},
      {{"ping"}, std::nullopt, "{\"type\":\"PING\"}\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    StandInCore core(c.reply);
    std::vector<std::string> args = {"-pipe", core.name()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Ctl(args, cwd.path());
    EXPECT_EQ(core.Finish(), c.request);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.reply.value_or(""));
    if (!c.reply) {
      EXPECT_THAT(r.err, HasSubstr("no reply from the Core"));
    }
  }
}

#if !defined(_WIN32)
// A Core's pipe lies in a directory closed to every user but the Core's and
// root: anyone else is told to run as root, with an exit status of its own.
TEST(CtlTest, AUserTheCoreDoesNotServeIsToldToRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  StandInCore core("{\"type\":\"PONG\"}\n");
  RunResult r = Ctl(
      {"-pipe", core.name(), "ping"}, "",
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              StartsWith("zorvane-ctl: permission denied: run as root\n"));
  EXPECT_EQ(core.Finish(), "");
}
#endif

TEST(CtlTest, StatusTellsInWordsOrAsJsonAndFallsBackForAnOlderCore) {
  const std::string details =
      "{\"type\":\"CORE_STATUS\",\"version\":\"4.2.0\",\"core\":{\"pid\":31,"
      "\"epoch\":8,\"state\":\"IDLE\",\"crash_count\":2,\"distress\":false,"
      "\"gave_up\":false},\"command\":{\"pid\":4242,\"uptime_s\":3725,"
      "\"last_exit_code\":1}}\n";
  const std::string gave_up =
      "{\"type\":\"CORE_STATUS\",\"core\":{\"pid\":31,\"epoch\":8,\"state\":"
      "\"IDLE\",\"crash_count\":5,\"distress\":true,\"gave_up\":true},"
      "\"command\":{\"pid\":0,\"uptime_s\":0}}\n";
  const std::string rolled_back =
      "{\"type\":\"CORE_STATUS\",\"core\":{\"pid\":31,\"epoch\":8,\"state\":"
      "\"GRACE_WINDOW\",\"crash_count\":0,\"distress\":false,\"gave_up\":"
      "false},\"command\":{\"pid\":77,\"uptime_s\":3},\"last_update\":{"
      "\"id\":3,\"kind\":\"command\",\"path\":\"/in\",\"from_version\":"
      "\"1.0\",\"to_version\":\"1.1\",\"sha256\":\"\",\"started\":"
      "\"2026-12-18T09:30:00Z\",\"ended\":\"2026-12-18T09:31:02Z\","
      "\"outcome\":\"rolled_back\",\"stage\":\"installed\",\"reason\":"
      "\"no heartbeat\",\"epoch\":8}}\n";
  const std::string status = "{\"type\":\"STATUS\",\"version\":\"1.0.0\"}\n";
  const std::string ask = "{\"type\":\"CORE_STATUS\"}\n";
  std::string distress = details;
  distress.replace(distress.find("\"distress\":false"), 16,
                   "\"distress\":true");
  std::string no_command = details;
  no_command.replace(no_command.find("\"pid\":4242"), 10, "\"pid\":0");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> replies;
    std::string requests;
    std::string out;
    int64_t exit_code;
  } cases[] = {
      {{"status"},
       {details},
       ask,
       "Core:     pid 31, epoch 8, IDLE\n"
       "Command:  pid 4242, version 4.2.0, up 1h 2m, last exit code 1\n"
       "Crashes:  2\n"
       "Distress: no\n",
       0},
      // Gave up, with distress raised as well: the first that applies.
      {{"status"},
       {gave_up},
       ask,
       "Core:     pid 31, epoch 8, IDLE\n"
       "Command:  not running\n"
       "Crashes:  5, restarts stopped (zorvane-ctl restart resumes)\n"
       "Distress: raised\n",
       10},
      {{"status", "--json"}, {no_command}, ask, no_command, 11},
      {{"status", "--json"}, {distress}, ask, distress, 12},
      // The last update's verdict, in words.
      {{"status"},
       {rolled_back},
       ask,
       "Core:     pid 31, epoch 8, GRACE_WINDOW\n"
       "Command:  pid 77, version unknown, up 3s\n"
       "Crashes:  0\n"
       "Distress: no\n"
       "Update:   3 of the command, 1.0 → 1.1: rolled back (no heartbeat), "
       "2026-12-18T09:31:02Z\n",
       13},
      {{"status", "--json"}, {details}, ask, details, 0},
      // A Core that does not know CORE_STATUS is asked for its STATUS.
      {{"status"},
       {"{\"type\":\"ERROR\",\"error\":\"unknown message type\"}\n", status},
       ask + "{\"type\":\"STATUS\"}\n",
       status,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args) + " answered " + c.replies.front());
    StandInCore core(c.replies);
    std::vector<std::string> args = {"-pipe", core.name()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Ctl(args);
    EXPECT_EQ(core.Finish(), c.requests);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  }
}

// --wait against a stand-in that is idle, takes the update and shows its
// record with an outcome at the next look.
TEST(CtlTest, AnUpdateWaitedOnExitsWithItsVerdict) {
  ScratchDir cwd;
  const std::string path = JoinPath(cwd.path(), "zorvane-command.new");
  const std::string idle =
      "{\"type\":\"CORE_STATUS\",\"core\":{\"pid\":31,\"epoch\":8,\"state\":"
      "\"IDLE\",\"crash_count\":0,\"distress\":false,\"gave_up\":false},"
      "\"command\":{\"pid\":77,\"uptime_s\":3}}\n";
  auto with_record = [&](const std::string& outcome, const std::string& kind) {
    UpdateRecord record;
    record.Id = 4;
    record.Kind = kind == "core" ? UpdateKind::kCore : UpdateKind::kCommand;
    record.Path = path;
    record.FromVersion = "1.0";
    record.ToVersion = "1.1";
    record.Ended = "2026-12-18T09:31:02Z";
    record.Outcome = *ParseUpdateOutcome(outcome);
    std::string line = idle;
    line.insert(line.size() - 2,
                ",\"last_update\":" + EncodeUpdateRecord(record));
    return std::make_pair(line, EncodeUpdateRecord(record) + "\n");
  };
  const std::string ask = "{\"type\":\"CORE_STATUS\"}\n";
  const std::string ok = "{\"type\":\"OK\"}\n";
  const std::string error = "{\"type\":\"ERROR\",\"error\":\"not signed\"}\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> replies;
    std::string requests;
    std::string out;
    int64_t exit_code;
  } cases[] = {
      {{"apply-update", "--wait", path},
       {idle, ok, with_record("kept", "command").first},
       ask + RequestLine("APPLY_UPDATE", path) + ask,
       "Update:   4 of the command, 1.0 → 1.1: kept, 2026-12-18T09:31:02Z\n",
       0},
      {{"apply-update", "--wait", "--json", "--timeout", "30", path},
       {idle, ok, with_record("rolled_back", "command").first},
       ask + RequestLine("APPLY_UPDATE", path) + ask,
       with_record("rolled_back", "command").second,
       7},
      {{"core-update", "--wait", "--json", path},
       {idle, ok, with_record("interrupted", "core").first},
       ask + RequestLine("CORE_UPDATE", path) + ask,
       with_record("interrupted", "core").second,
       7},
      // Refused with a record, or without one: the reply is what there is.
      {{"apply-update", "--wait", "--json", path},
       {idle, error, with_record("refused", "command").first},
       ask + RequestLine("APPLY_UPDATE", path) + ask,
       with_record("refused", "command").second,
       1},
      {{"apply-update", "--wait", path},
       {idle, error, idle},
       ask + RequestLine("APPLY_UPDATE", path) + ask,
       error,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    StandInCore core(c.replies);
    std::vector<std::string> args = {"-pipe", core.name()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Ctl(args, cwd.path());
    EXPECT_EQ(core.Finish(), c.requests);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  }
}

// The real Core, started in debug mode in a scratch base directory that
// holds the demo Command as its Command.
class CtlWithCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string core = InstallProgram(ZV_CORE_EXE, dir_.path(),
                                      "zorvane-core" + std::string(kExeSuffix));
    InstallProgram(ZV_COMMAND_DEMO_EXE, dir_.path(),
                   "zorvane-command" + std::string(kExeSuffix));
    core_ = StartProgram(core, {"-m", "debug", "-log", "DEBUG"},
                         {{"ZV_DEMO_VERSION", "2.7.1"},
                          {"ZV_DEMO_ARGS_FILE", dir_.Path("command-starts")}});
    ASSERT_NE(core_, nullptr);
  }

  void TearDown() override {
    StopCore();
    if (HasFailure()) {
      std::cerr << "Core output:\n" << core_output_ << "\n";
    }
  }

  // Asks for the status until the Core answers with the version of the
  // Command it has started.
  bool AwaitCommandVersion(const std::string& version) {
    const std::string expected = ", version " + version + ", up ";
    auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ctl({"status"}).out.find(expected) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

  // Ctrl+C ends a Core in debug mode without its stop sequence, as does
  // TerminateProcess on Windows: the Commands it started live on, and are
  // killed here by the ids they recorded.
  void StopCore() {
    if (!core_) return;
#if defined(_WIN32)
    core_->Terminate().Ignore();
#else
    core_->Interrupt().Ignore();
#endif
    if (!core_->WaitFor(seconds(30)).ok()) {
      ADD_FAILURE() << "the Core did not stop";
      core_->Terminate().Ignore();
    }
    core_->Wait().error().Ignore();
#if defined(_WIN32)
    TerminateDescendants(core_->pid());
#endif
    std::unique_ptr<ProcessTable> table = NewSystemProcessTable();
    std::istringstream starts(dir_.ReadFile("command-starts"));
    for (std::string line; std::getline(starts, line);) {
      if (line.rfind("-m agentsvc ", 0) != 0) continue;
      int64_t pid = std::stoll(line.substr(line.rfind(' ') + 1));
      table->KillTree(pid, CommandImageName()).Ignore();
    }
    // On Windows the Commands inherited the Core's output pipe: its end
    // comes only once they are gone.
    core_output_ = core_->TakeStdout() + core_->TakeStderr();
    core_.reset();
  }

  ScratchDir dir_;
  std::unique_ptr<Process> core_;
  std::string core_output_;
};

TEST_F(CtlWithCoreTest, TalksToTheRunningCore) {
  ASSERT_TRUE(AwaitCommandVersion("2.7.1"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int64_t exit_code;
  } cases[] = {
      {{"-pipe", "zorvane-core", "ping"}, "{\"type\":\"PONG\"}\n", 0},
      // The Command has just started: the grace window is not over.
      {{"clear-distress"},
       "{\"type\":\"ERROR\",\"error\":\"cannot clear distress: not "
       "healthy\"}\n",
       1},
      {{"apply-update", ""}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    RunResult r = Ctl(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  }
  RunResult status = Ctl({"status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  auto reply = DecodeIPCMessage(status.out);
  ASSERT_TRUE(reply.ok()) << status.out;
  EXPECT_EQ(reply->Version, "2.7.1");
  ASSERT_TRUE(reply->Details.has_value()) << status.out;
  EXPECT_EQ(reply->Details->CorePid, core_->pid());
  EXPECT_EQ(reply->Details->CoreEpoch, 1);
  EXPECT_NE(reply->Details->CommandPid, 0);
  EXPECT_EQ(reply->Details->State, "GRACE_WINDOW");
}

}  // namespace
}  // namespace zorvane
