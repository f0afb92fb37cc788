// The real Core supervising the demo Command in a scratch base directory,
// with real processes and real time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/ipc/ipc_message.h"
#include "core/json.h"
#include "core/supervision/update_record.h"
#include "core/sha256_file.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/process_table.h"
#include "platform/system.h"
#include "tests/support/pipe_lines.h"
#include "tests/support/program_runner.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_lines.h"
#include "tests/support/wait_until.h"
#include "tests/support/win_descendants.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#endif

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

const std::string kCommandImage = "zorvane-command" + std::string(kExeSuffix);

class SupervisionE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = InstallProgram(ZV_CORE_EXE, dir_.path(), CoreBinaryName());
    command_ = InstallProgram(ZV_COMMAND_DEMO_EXE, dir_.path(), kCommandImage);
    env_.push_back({"ZV_DEMO_ARGS_FILE", dir_.Path("args.txt")});
#if defined(_WIN32)
    // Wine's sc cannot query a service's recovery: the Core takes our
    // stand-in as the system's own.
    std::string tools = dir_.Path("tools");
    std::filesystem::create_directory(tools);
    InstallProgram(ZV_SC_DOUBLE_EXE, tools, "sc.exe");
    env_.push_back({"ZV_SC_DOUBLE_REPORT", "in-order"});
    env_.push_back({kSystemToolsDirEnv, tools});
    system_tools_.emplace(kSystemToolsDirEnv, tools);
#endif
  }

  void TearDown() override {
    if (core_process_ && !core_process_->HasExited()) StopCore();
    EndCoreDescendants();
    // Nothing of this test may outlive it: every Command it saw start is
    // killed by its pid, then by image name.
    std::unique_ptr<ProcessTable> table = NewSystemProcessTable();
    if (dir_.Exists("args.txt")) {
      for (const std::string& line : SplitLines(dir_.ReadFile("args.txt"))) {
        if (line.empty()) continue;
        table->KillTree(PidOf(line), kCommandImage).Ignore();
      }
    }
    table->KillAllByImage(kCommandImage).Ignore();
  }

  static std::string CoreBinaryName() {
    return "zorvane-core" + std::string(kExeSuffix);
  }

  void StartCore() {
    EndCoreDescendants();
    core_process_ = StartProgram(core_, {"-m", "svc"}, env_);
    ASSERT_NE(core_process_, nullptr);
  }

  // What an ended Core left running is ended with it (see
  // TerminateDescendants); the Commands are also ended by their ids below.
  void EndCoreDescendants() {
#if defined(_WIN32)
    if (core_process_ && core_process_->HasExited()) {
      TerminateDescendants(core_process_->pid());
    }
#endif
  }

  // Ends the Core: by Ctrl+C where a child can be sent one, else by force.
  void StopCore() {
#if defined(_WIN32)
    core_process_->Terminate().Ignore();
#else
    core_process_->Interrupt().Ignore();
#endif
    auto code = core_process_->WaitFor(seconds(30));
    if (!code.ok()) core_process_->Terminate().Ignore();
    core_code_ = code.ok() ? *code : -1;
  }

  std::string Log() const {
    return dir_.Exists("core.log") ? dir_.ReadFile("core.log") : "";
  }

  // Waits for a log line holding `text`; real time, bounded.
  bool AwaitLog(const std::string& text, seconds limit = seconds(20),
                size_t occurrences = 1) {
    return WaitUntil(
        [&] {
          std::string log = Log();
          size_t n = 0;
          for (size_t at = log.find(text); at != std::string::npos;
               at = log.find(text, at + 1))
            ++n;
          return n >= occurrences;
        },
        limit);
  }

  std::vector<std::string> AgentStarts() const {
    std::vector<std::string> starts;
    if (!dir_.Exists("args.txt")) return starts;
    for (const std::string& line : SplitLines(dir_.ReadFile("args.txt"))) {
      if (line.rfind("-m agentsvc", 0) == 0) starts.push_back(line);
    }
    return starts;
  }

  // The pid at the end of an args line.
  static int64_t PidOf(const std::string& start) {
    return std::stoll(start.substr(start.rfind(' ') + 1));
  }

  IPCMessage Request(const IPCMessage& request) {
    auto conn = DialPipe("zorvane-core", seconds(5));
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn.ok()) return {};
    SendText(**conn, EncodeIPCMessage(request), seconds(5));
    std::string line = ExpectLine(**conn, seconds(20));
    auto reply = DecodeIPCMessage(line);
    EXPECT_TRUE(reply.ok()) << line;
    return reply.ok() ? *reply : IPCMessage{};
  }

  ScratchDir dir_;
  std::string core_;
  std::string command_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<ScopedEnv> system_tools_;
  std::unique_ptr<Process> core_process_;
  int64_t core_code_ = -1;
};

TEST_F(SupervisionE2eTest, StartsTheCommandWithItsTokenAndKillsItAtStop) {
  StartCore();
  ASSERT_TRUE(WaitUntil([&] { return !AgentStarts().empty(); })) << Log();
  std::string start = AgentStarts().front();
  EXPECT_EQ(
      start.substr(0, start.rfind(' ')),
      "-m agentsvc -epoch 1 -core-pid " + std::to_string(core_process_->pid()));
  int64_t command_pid = PidOf(start);
  ASSERT_TRUE(AwaitLog("Command spawned: PID=" + std::to_string(command_pid)));
  EXPECT_THAT(
      dir_.ReadFile("core-state.json"),
      HasSubstr("\"pid\":" + std::to_string(command_pid) + ",\"epoch\":1"));
  // What the Command writes to its standard output and error is kept, line
  // by line, each stamped with its time.
  const std::string started =
      "zorvane-command: agent of epoch 1 started, pid " +
      std::to_string(command_pid) + "\n";
  auto command_log = [&] {
    return dir_.Exists("command.log") ? dir_.ReadFile("command.log") : "";
  };
  ASSERT_TRUE(WaitUntil([&] {
    return command_log().find("zorvane-command: connected\n") !=
           std::string::npos;
  })) << command_log();
  EXPECT_TRUE(std::regex_search(
      command_log(),
      std::regex(
          "(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
          started)))
      << command_log();
#if !defined(_WIN32)
  StopCore();
  EXPECT_EQ(core_code_, 0) << core_process_->TakeStderr();
  EXPECT_THAT(Log(), HasSubstr("[CORE] Killing Command PID=" +
                               std::to_string(command_pid)));
  EXPECT_THAT(
      dir_.ReadFile("core-state.json"),
      HasSubstr(
          R"("command":{"pid":0,"epoch":0,"version":"","spawned_at":0})"));
  auto listed = NewSystemProcessTable()->ListByImage(kCommandImage);
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, ::testing::Not(::testing::Contains(command_pid)));
#endif
}

TEST_F(SupervisionE2eTest, KillsPreExistingCommandsAndRoguesButNotItsOwn) {
  std::vector<std::pair<std::string, std::string>> silent = {
      {"ZV_DEMO_SILENT", "1"}};
  auto stray1 = StartProgram(
      command_, {"-m", "agentsvc", "-epoch", "0", "-core-pid", "1"}, silent);
  auto stray2 = StartProgram(
      command_, {"-m", "agentsvc", "-epoch", "0", "-core-pid", "1"}, silent);
  ASSERT_TRUE(stray1 && stray2);
  StartCore();
  ASSERT_TRUE(AwaitLog("[CORE] Killed 2 pre-existing process(es)")) << Log();
  EXPECT_TRUE(stray1->WaitFor(seconds(10)).ok());
  EXPECT_TRUE(stray2->WaitFor(seconds(10)).ok());
  ASSERT_TRUE(AwaitLog("[CORE] Command spawned: PID="));

  // A Command started by hand is a rogue: the next pass kills it.
  auto rogue = StartProgram(
      command_, {"-m", "agentsvc", "-epoch", "1", "-core-pid", "1"}, silent);
  ASSERT_NE(rogue, nullptr);
  ASSERT_TRUE(AwaitLog("[CORE] ENFORCER: Killing rogue process PID=" +
                           std::to_string(rogue->pid()),
                       seconds(45)))
      << Log();
  EXPECT_TRUE(rogue->WaitFor(seconds(10)).ok());
  int64_t owned = PidOf(AgentStarts().back());
  auto listed = NewSystemProcessTable()->ListByImage(kCommandImage);
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, ::testing::Contains(owned));
}

TEST_F(SupervisionE2eTest, ACommandThatRanLongIsRestartedAtOnce) {
  env_.push_back({"ZV_DEMO_EXIT_AFTER_MS", "11000"});
  StartCore();
  ASSERT_TRUE(WaitUntil([&] { return AgentStarts().size() >= 2; }, seconds(40)))
      << Log();
  // It ran its 11 s (and more on a loaded machine): no crash.
  const std::string exited = "[CORE] Command exited: code=0 duration=";
  const std::string log = Log();
  const size_t at = log.find(exited);
  ASSERT_NE(at, std::string::npos) << log;
  const double duration = std::stod(log.substr(at + exited.size()));
  EXPECT_GE(duration, 11.0);
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Crash detected")));
  std::vector<std::string> starts = AgentStarts();
  EXPECT_EQ(starts[1].substr(0, starts[1].rfind(' ')),
            starts[0].substr(0, starts[0].rfind(' ')));
}

// The record `zorvane-ctl ... --wait --json` printed for an update it saw
// kept (exit 0); none, with the test failed, otherwise.
std::optional<UpdateRecord> Verdict(const RunResult& ctl) {
  EXPECT_EQ(ctl.exit_code, 0) << ctl.err;
  auto value = json::Parse(ctl.out);
  UpdateRecord record;
  if (!value.ok() || DecodeUpdateRecord(*value, &record)) {
    ADD_FAILURE() << "no update record: " << ctl.out;
    return std::nullopt;
  }
  return record;
}

TEST_F(SupervisionE2eTest, AHealthyUpdateIsKeptAndTheFallbackDeleted) {
  StartCore();
  ASSERT_TRUE(
      AwaitLog("[CORE] Grace window passed - Command is healthy", seconds(70)))
      << Log();
  std::string incoming = dir_.Path("incoming" + std::string(kExeSuffix));
  // Updates that cannot succeed are refused in their replies, and the
  // running Command is left alone.
  {
    struct Case {
      IPCMessage request;
      std::string error;
    };
    std::vector<Case> cases = {
        {{.Type = "APPLY_UPDATE", .Path = incoming},
         incoming + ": no such file"},
        {{.Type = "CORE_UPDATE", .Path = incoming},
         incoming + ": no such file"},
        {{.Type = "APPLY_UPDATE", .Path = "zorvane-command.new"},
         "zorvane-command.new: not an absolute path"},
    };
    std::optional<std::string> on_tmpfs;
#if !defined(_WIN32)
    // A build on another file system could only be copied, never renamed:
    // the staging's rename, before the reply, says so.
    struct stat shm, base;
    if (::stat("/dev/shm", &shm) == 0 &&
        ::stat(dir_.path().c_str(), &base) == 0 && shm.st_dev != base.st_dev) {
      on_tmpfs = "/dev/shm/zv-e2e-" + std::to_string(CurrentProcessId());
      std::filesystem::copy_file(
          ZV_COMMAND_DEMO_EXE, *on_tmpfs,
          std::filesystem::copy_options::overwrite_existing);
      cases.push_back(
          {{.Type = "APPLY_UPDATE", .Path = *on_tmpfs},
           "rename " + *on_tmpfs + " " +
               dir_.Path("zorvane-command.new" + std::string(kExeSuffix)) +
               ": " + std::strerror(EXDEV)});
    }
#endif
    for (const Case& c : cases) {
      IPCMessage reply = Request(c.request);
      EXPECT_EQ(reply.Type, "ERROR") << c.request.Path;
      EXPECT_EQ(reply.Error, c.error);
    }
    if (on_tmpfs) {
      // It stays where it was, and its refusal is on record.
      EXPECT_TRUE(std::filesystem::exists(*on_tmpfs));
      std::filesystem::remove(*on_tmpfs);
      EXPECT_THAT(dir_.ReadFile("core-updates.json"),
                  HasSubstr("\"outcome\":\"refused\""));
    }
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("CORE_UPDATE received")));
    EXPECT_EQ(AgentStarts().size(), 1u);
  }
  std::filesystem::copy_file(ZV_COMMAND_DEMO_EXE, incoming);
  // The operator's tool sends it and waits for the verdict.
  auto waited = std::async(std::launch::async, [&] {
    return RunProgram(ZV_CTL_EXE,
                      {"apply-update", "--wait", "--json", incoming}, {},
                      seconds(180));
  });
  ASSERT_TRUE(AwaitLog("[CORE] Binary swap complete", seconds(30))) << Log();
  ASSERT_TRUE(AwaitLog("[CORE] Command spawned: PID=", seconds(30), 2))
      << Log();
  EXPECT_TRUE(dir_.Exists("zorvane-command.old" + std::string(kExeSuffix)));
  // During the new build's grace window another update is refused as
  // busy, even one whose file is gone.
  EXPECT_EQ(Request({.Type = "APPLY_UPDATE", .Path = incoming}).Type, "BUSY");
  ASSERT_TRUE(AwaitLog("[CORE] Grace window passed - Command is healthy",
                       seconds(70), 2))
      << Log();
  // The fallback goes right after the verdict's line.
  EXPECT_TRUE(WaitUntil([&] {
    return !dir_.Exists("zorvane-command.old" + std::string(kExeSuffix));
  }));
  EXPECT_THAT(dir_.ReadFile("core-state.json"), HasSubstr("\"crash_count\":0"));
  EXPECT_THAT(Log(), HasSubstr("[CORE] Intentional kill detected for PID="));
  // The verdict is the update's, on record, and said once.
  EXPECT_THAT(Log(), HasSubstr("[CORE] Update kept: command "));
  EXPECT_THAT(dir_.ReadFile("core-updates.json"),
              HasSubstr("\"outcome\":\"kept\""));
  std::optional<UpdateRecord> kept = Verdict(waited.get());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Outcome, UpdateOutcome::kKept);
  EXPECT_EQ(kept->Path, incoming);
}

// Another client's pings are no heartbeats of the Command: a build that
// never talks to the Core fails its grace window while a monitoring check
// pings every 3 s, and the healthy build it replaced comes back.
TEST_F(SupervisionE2eTest, ASilentBuildIsRolledBackWhileAnotherClientPings) {
  const std::string fallback =
      dir_.Path("zorvane-command.old" + std::string(kExeSuffix));
  std::filesystem::rename(command_, fallback);
#if defined(_WIN32)
  // Answers -version, then sleeps without a word on the pipe.
  InstallProgram(ZV_HELD_OUTPUT_EXE, dir_.path(), kCommandImage);
#else
  dir_.WriteFile(kCommandImage,
                 "#!/bin/sh\n"
                 "if [ \"$1\" = -version ]; then\n"
                 "  echo 'Zorvane Command 2.0.0'; exit 0\n"
                 "fi\n"
                 "while :; do sleep 1; done\n");
  std::filesystem::permissions(command_, std::filesystem::perms::owner_all);
#endif
  StartCore();
  ASSERT_TRUE(AwaitLog("[CORE] Command spawned: PID=")) << Log();

  std::atomic<bool> done{false};
  std::atomic<int> pongs{0};
  std::thread pinger([&] {
    while (!done) {
      // Quietly: a ping the Core leaves unanswered is simply not counted.
      auto conn = DialPipe("zorvane-core", seconds(5));
      if (conn.ok() && !(*conn)->Write("{\"type\":\"PING\"}\n", seconds(5))) {
        Result<std::string> line = ReadPipeLine(**conn, seconds(5));
        if (line.ok() && *line == "{\"type\":\"PONG\"}\n") ++pongs;
      }
      WaitUntil([&] { return done.load(); }, seconds(3));
    }
  });
  const bool failed =
      AwaitLog("[CORE] Grace window failed - Command unhealthy", seconds(70));
  done = true;
  pinger.join();
  ASSERT_TRUE(failed) << Log();
  // A ping every 3 s through the 45 s window, each answered.
  EXPECT_GE(pongs.load(), 10);
  ASSERT_TRUE(AwaitLog("[CORE] Rolling back to previous version")) << Log();
  // The healthy build is back in place and runs.
  ASSERT_TRUE(WaitUntil([&] { return AgentStarts().size() == 1; })) << Log();
  EXPECT_FALSE(FileExists(fallback));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Grace window passed")));
}

TEST_F(SupervisionE2eTest, ASelfUpdateReplacesTheCoreAndTheSuccessorCleansUp) {
  StartCore();
  ASSERT_TRUE(AwaitLog("[CORE] Command spawned: PID=")) << Log();
  // A distinct build: the same program with bytes appended.
  std::string next = dir_.Path("core-next" + std::string(kExeSuffix));
  std::filesystem::copy_file(ZV_CORE_EXE, next);
  { std::ofstream(next, std::ios::app | std::ios::binary) << "next-build"; }
  std::string next_content = dir_.ReadFile(BaseName(next));
  auto hash = computeFileHash(next);
  ASSERT_TRUE(hash.ok());
  // Wait for the first grace window to pass: updates are refused during it.
  ASSERT_TRUE(
      AwaitLog("[CORE] Grace window passed - Command is healthy", seconds(70)))
      << Log();
  // Waited on across the Core's restart: the verdict comes from its
  // successor.
  auto waited = std::async(std::launch::async, [&] {
    return RunProgram(ZV_CTL_EXE,
                      {"core-update", "--wait", "--json", next, *hash}, {},
                      seconds(180));
  });
  auto code = core_process_->WaitFor(seconds(60));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(Log(), HasSubstr("[CORE] Hash validated: " + *hash));
  EXPECT_EQ(dir_.ReadFile(CoreBinaryName()), next_content);
  EXPECT_TRUE(dir_.Exists("zorvane-core.old" + std::string(kExeSuffix)));

  // The service manager's part: start the Core again.
  StartCore();
  ASSERT_TRUE(
      AwaitLog("[CORE] Old binary cleaned up successfully", seconds(30)))
      << Log();
  EXPECT_THAT(Log(), HasSubstr("[CORE] Epoch incremented: 1 → 2"));
  EXPECT_FALSE(dir_.Exists("zorvane-core.old" + std::string(kExeSuffix)));
  ASSERT_TRUE(AwaitLog("[CORE] Command spawned: PID=", seconds(20), 2));
  // The Command writes its own start line, a little after the Core's.
  EXPECT_TRUE(WaitUntil([&] {
    auto starts = AgentStarts();
    return !starts.empty() &&
           starts.back().rfind("-m agentsvc -epoch 2 ", 0) == 0;
  })) << dir_.ReadFile("args.txt");
  std::optional<UpdateRecord> kept = Verdict(waited.get());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Kind, UpdateKind::kCore);
  EXPECT_EQ(kept->Outcome, UpdateOutcome::kKept);
  EXPECT_EQ(kept->Epoch, 1);
}

}  // namespace
}  // namespace zorvane

namespace zorvane {
namespace {

// The base directory as a Command update or its rollback leaves it when the
// Core dies at one of its steps; the Core that starts next must run a
// Command from the right build.
struct CrashPoint {
  std::string name;
  // Builds under each of the Command's names ("" for none).
  std::string current, previous, staged;
  int64_t crash_count;
  // The build the next Command runs from, and what is left beside it.
  std::string expect_current, expect_previous, expect_staged;
  // An update acknowledged before the Core died, recorded pending with the
  // hash of the staged build (when there is one), and the outcome its
  // record has once the next Core has started.
  bool acknowledged = false;
  std::string expect_outcome = "";
};

class CrashPointE2eTest : public SupervisionE2eTest,
                          public ::testing::WithParamInterface<CrashPoint> {
 protected:
  // A distinct build: the demo program with a marker appended.
  void PlaceBuild(const std::string& name, const std::string& build) {
    if (build.empty()) {
      std::filesystem::remove(dir_.Path(name));
      return;
    }
    std::filesystem::copy_file(
        ZV_COMMAND_DEMO_EXE, dir_.Path(name),
        std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir_.Path(name), std::ios::app | std::ios::binary) << build;
  }
  std::string BuildAt(const std::string& name) const {
    if (!dir_.Exists(name)) return "";
    std::string content = dir_.ReadFile(name);
    for (std::string build : {"build-1", "build-2"}) {
      if (content.size() >= build.size() &&
          content.compare(content.size() - build.size(), build.size(), build) ==
              0) {
        return build;
      }
    }
    return "?";
  }
};

TEST_P(CrashPointE2eTest, TheNextStartRunsACommand) {
  const CrashPoint& c = GetParam();
  const std::string suffix(kExeSuffix);
  PlaceBuild("zorvane-command" + suffix, c.current);
  PlaceBuild("zorvane-command.old" + suffix, c.previous);
  PlaceBuild("zorvane-command.new" + suffix, c.staged);
  dir_.WriteFile("core-state.json", "{\"core_epoch\":4,\"crash_count\":" +
                                        std::to_string(c.crash_count) + "}");
  if (c.acknowledged) {
    const std::string staged = dir_.Path("zorvane-command.new" + suffix);
    const std::string hash = dir_.Exists("zorvane-command.new" + suffix)
                                 ? *computeFileHash(staged)
                                 : std::string(64, '0');
    dir_.WriteFile("core-updates.json",
                   "{\"updates\":[{\"id\":1,\"kind\":\"command\",\"path\":"
                   "\"/in\",\"from_version\":\"1.0.0\",\"sha256\":\"" +
                       hash + "\",\"outcome\":\"pending\"}]}");
  }
  StartCore();
  ASSERT_TRUE(WaitUntil([&] { return !AgentStarts().empty(); })) << Log();
  if (c.acknowledged) {
    EXPECT_THAT(dir_.ReadFile("core-updates.json"),
                HasSubstr("\"outcome\":\"" + c.expect_outcome + "\""));
  }
  EXPECT_EQ(BuildAt("zorvane-command" + suffix), c.expect_current) << Log();
  EXPECT_EQ(BuildAt("zorvane-command.old" + suffix), c.expect_previous);
  EXPECT_EQ(BuildAt("zorvane-command.new" + suffix), c.expect_staged);
  EXPECT_EQ(AgentStarts().front().rfind("-m agentsvc -epoch 5 ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateSteps, CrashPointE2eTest,
    ::testing::Values(
        // A staged build nobody was told of (the Core died before its
        // reply) is left where it is.
        CrashPoint{"AfterStaging", "build-1", "", "build-2", 0, "build-1", "",
                   "build-2"},
        // The update was acknowledged, its build staged, nothing else done:
        // the next Core installs it, and its window judges it.
        CrashPoint{"AfterTheReply", "build-1", "", "build-2", 0, "build-2",
                   "build-1", "", true, "pending"},
        // Acknowledged, but its build is gone: recorded as interrupted.
        CrashPoint{"AfterTheReplyWithTheBuildGone", "build-1", "", "", 0,
                   "build-1", "", "", true, "interrupted"},
        // ... current moved to the fallback name, the new build not yet in.
        CrashPoint{"AfterBackupRename", "", "build-1", "build-2", 0, "build-2",
                   "build-1", ""},
        // ... the new build in place, not yet spawned: its grace window
        // decides.
        CrashPoint{"AfterInstallRename", "build-2", "build-1", "", 0, "build-2",
                   "build-1", ""},
        // ... the new build crashed before the Core died: rolled back at start.
        CrashPoint{"AfterInstallRenameWithCrashes", "build-2", "build-1", "", 2,
                   "build-1", "", ""},
        // Rollback: the failed build deleted, the fallback not yet moved back.
        CrashPoint{"RollbackAfterDelete", "", "build-1", "", 1, "build-1", "",
                   ""},
        // ... the fallback moved back, not yet spawned.
        CrashPoint{"RollbackAfterRename", "build-1", "", "", 1, "build-1", "",
                   ""}),
    [](const auto& info) { return info.param.name; });

// The self-update's two renames: before them the old Core restarts, after
// them the new one, which deletes its predecessor.
TEST_F(SupervisionE2eTest, ASelfUpdateKilledAfterItsRenamesRunsTheNewCore) {
  std::filesystem::rename(
      dir_.Path(CoreBinaryName()),
      dir_.Path("zorvane-core.old" + std::string(kExeSuffix)));
  std::filesystem::copy_file(ZV_CORE_EXE, dir_.Path(CoreBinaryName()));
  StartCore();
  ASSERT_TRUE(
      AwaitLog("[CORE] Old binary cleaned up successfully", seconds(30)))
      << Log();
  ASSERT_TRUE(WaitUntil([&] { return !AgentStarts().empty(); })) << Log();
}

}  // namespace
}  // namespace zorvane

namespace zorvane {
namespace {

#if !defined(_WIN32)
// A second Core finds the pipe taken: in debug mode that is an error; as a
// service it stays idle until it is stopped.
TEST_F(SupervisionE2eTest, ASecondCoreMeetsTheFirstOnThePipe) {
  StartCore();
  const std::string pipe = PipeDisplayName("zorvane-core");
  ASSERT_TRUE(AwaitLog("[CORE] IPC server started on " + pipe)) << Log();
  ASSERT_TRUE(WaitUntil([&] { return !AgentStarts().empty(); })) << Log();
  const int64_t owned = PidOf(AgentStarts().front());

  ScratchDir other;
  std::string second =
      InstallProgram(ZV_CORE_EXE, other.path(), CoreBinaryName());
  RunResult debug = RunProgram(second, {"-m", "debug"});
  EXPECT_EQ(debug.exit_code, 1);
  EXPECT_THAT(debug.out, HasSubstr("\nError: bind " + pipe +
                                   ": Address already in use\n"));

  auto service = StartProgram(second, {"-m", "svc"});
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    return other.Exists("core.log") &&
           other.ReadFile("core.log")
                   .find("Exiting gracefully to avoid conflict") !=
               std::string::npos;
  })) << (other.Exists("core.log") ? other.ReadFile("core.log") : "");
  ASSERT_FALSE(service->Interrupt());
  auto code = service->WaitFor(seconds(30));
  if (!code.ok()) service->Terminate().Ignore();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  std::string log = other.ReadFile("core.log");
  EXPECT_THAT(
      log,
      HasSubstr("level=warning msg=\"[CORE] Another Core instance is already "
                "running (likely successor from handoff)\""));
  EXPECT_THAT(
      log,
      HasSubstr("[CORE] Service stopped (was in conflict-avoidance mode)"));
  // The second Core changed nothing before it found the pipe taken: the
  // first one's Command runs on, and still as the only start.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Establishing clean slate")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Epoch incremented")));
  auto listed = NewSystemProcessTable()->ListByImage(kCommandImage);
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, ::testing::ElementsAre(owned));
  EXPECT_EQ(AgentStarts().size(), 1u);
  // The first Core still serves.
  EXPECT_EQ(Request({.Type = "STATUS"}).Type, "STATUS");
}

// A Command that ends by itself leaves no process behind: a child in its
// group is ended before the Command is started again.
// What an exited Command left running ends with it: a child in its group,
// and one that left the group in a session of its own.
struct LeftoverCase {
  const char* name;
  const char* start;  // how the script starts the child it leaves behind
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class LeftoverE2eTest : public SupervisionE2eTest,
                        public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverE2eTest, WhatAnExitedCommandLeftRunningEndsWithIt) {
  dir_.WriteFile(kCommandImage,
                 std::string("#!/bin/sh\n"
                             "if [ \"$1\" = -version ]; then\n"
                             "  echo 'Zorvane Command 2.0.0'; exit 0\n"
                             "fi\n"
                             "echo \"$* $$\" >>\"$ZV_DEMO_ARGS_FILE\"\n") +
                     GetParam().start +
                     " 300 &\n"
                     "echo $! >>\"$ZV_LEFTOVER_FILE\"\n"
                     "sleep 11\n");
  std::filesystem::permissions(command_, std::filesystem::perms::owner_all);
  env_.push_back({"ZV_LEFTOVER_FILE", dir_.Path("leftover.txt")});
  StartCore();
  ASSERT_TRUE(WaitUntil([&] { return AgentStarts().size() >= 2; }, seconds(40)))
      << Log();
  const std::vector<std::string> leftovers =
      SplitLines(dir_.ReadFile("leftover.txt"));
  ASSERT_FALSE(leftovers.empty());
  const std::string proc = "/proc/" + leftovers.front();
  // Gone, or a zombie its new parent has yet to reap.
  EXPECT_TRUE(WaitUntil([&] {
    Result<std::string> stat = ReadWholeFile(proc + "/stat");
    return !stat.ok() || stat->find(") Z ") != std::string::npos;
  })) << proc;
  // Should it have survived, it must not outlive the test.
  for (const std::string& pid : leftovers) {
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Children, LeftoverE2eTest,
    ::testing::Values(LeftoverCase{"InItsGroup", "sleep"},
                      LeftoverCase{"InASessionOfItsOwn", "setsid sleep"}),
    [](const auto& info) { return std::string(info.param.name); });

// A Command that is a script runs as its interpreter. The Core still knows
// it as its own through every enforcement pass, and a copy started by
// anyone else is killed.
struct ScriptCase {
  const char* name;
  const char* interpreter;  // checked for before the test runs
  const char* text;
};

class ScriptCommandE2eTest : public SupervisionE2eTest,
                             public ::testing::WithParamInterface<ScriptCase> {
};

TEST_P(ScriptCommandE2eTest, RunsAsTheOnlyCopyAndStrangersAreKilled) {
  const ScriptCase& c = GetParam();
  if (!FileExists(c.interpreter)) GTEST_SKIP() << "no " << c.interpreter;
  dir_.WriteFile(kCommandImage, c.text);
  std::filesystem::permissions(command_,
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec);
  auto stranger =
      StartProgram(command_, {"-m", "agentsvc", "-epoch", "0"}, env_);
  ASSERT_NE(stranger, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return AgentStarts().size() == 1; }));

  StartCore();
  ASSERT_TRUE(AwaitLog("[CORE] Killed 1 pre-existing process(es)")) << Log();
  EXPECT_TRUE(stranger->WaitFor(seconds(10)).ok());
  ASSERT_TRUE(WaitUntil([&] { return AgentStarts().size() == 2; })) << Log();
  const int64_t owned = PidOf(AgentStarts().back());
  ASSERT_TRUE(AwaitLog("[CORE] Command spawned: PID=" + std::to_string(owned)))
      << Log();

  // A pass has run once it has killed this one.
  auto rogue = StartProgram(command_, {"-m", "agentsvc", "-epoch", "1"}, env_);
  ASSERT_NE(rogue, nullptr);
  ASSERT_TRUE(AwaitLog("[CORE] ENFORCER: Killing rogue process PID=" +
                           std::to_string(rogue->pid()),
                       seconds(45)))
      << Log();
  EXPECT_TRUE(rogue->WaitFor(seconds(10)).ok());
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("not found - clearing state")));
  auto listed = NewSystemProcessTable()->ListByImage(kCommandImage);
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, ::testing::ElementsAre(owned));
  // The stranger, the owned Command and the rogue: nothing started twice.
  EXPECT_EQ(AgentStarts().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Interpreters, ScriptCommandE2eTest,
    ::testing::Values(
        ScriptCase{"Shell", "/bin/sh",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = -version ]; then\n"
                   "  echo 'Zorvane Command 2.0.0'; exit 0\n"
                   "fi\n"
                   "echo \"$* $$\" >>\"$ZV_DEMO_ARGS_FILE\"\n"
                   "while :; do sleep 1; done\n"},
        ScriptCase{"Python", "/usr/bin/python3",
                   "#!/usr/bin/env python3\n"
                   "import os, sys, time\n"
                   "if sys.argv[1:2] == ['-version']:\n"
                   "    print('Zorvane Command 2.0.0')\n"
                   "    sys.exit(0)\n"
                   "with open(os.environ['ZV_DEMO_ARGS_FILE'], 'a') as f:\n"
                   "    f.write(' '.join(sys.argv[1:]) + ' ' + str(os.getpid())"
                   " + '\\n')\n"
                   "while True:\n"
                   "    time.sleep(1)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A script Command that fails leaves its story in command.log, not only an
// exit code in core.log: all of it, before its exit is logged.
TEST_F(SupervisionE2eTest, AFailingPythonCommandsTracebackIsKept) {
  if (!FileExists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  std::ofstream(command_, std::ios::trunc)
      << "#!/usr/bin/python3\n"
         "import sys\n"
         "if sys.argv[1:] == ['-version']:\n"
         "    print('Zorvane Command 2.0.0')\n"
         "    sys.exit(0)\n"
         "print('loading settings', flush=True)\n"
         "raise ValueError('no settings file')\n";
  std::filesystem::permissions(command_, std::filesystem::perms::owner_all);
  StartCore();
  ASSERT_TRUE(AwaitLog("[CORE] Command exited: code=1")) << Log();
  auto command_log = [&] {
    return dir_.Exists("command.log") ? dir_.ReadFile("command.log") : "";
  };
  ASSERT_THAT(command_log(), HasSubstr("ValueError: no settings file\n"));
  std::vector<std::string> lines = SplitLines(command_log());
  ASSERT_GE(lines.size(), 3u);
  // Each line is stamped; the script's own output comes first, then the
  // traceback from its standard error.
  EXPECT_TRUE(lines[0].ends_with(" loading settings")) << command_log();
  EXPECT_TRUE(lines[1].ends_with(" Traceback (most recent call last):"))
      << command_log();
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    EXPECT_TRUE(std::regex_search(
        line,
        std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ")))
        << line;
  }
}

// The example Command that vendors start from, built on the Python client
// package (clients/python, here from the sources), passes its grace window
// under the Core.
TEST_F(SupervisionE2eTest, ThePythonExampleCommandIsHealthyUnderTheCore) {
  if (!FileExists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  env_.push_back({"PYTHONPATH", ZV_EXAMPLES_DIR "/../clients/python"});
  std::filesystem::copy_file(ZV_EXAMPLES_DIR "/python/zorvane_command.py",
                             command_,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(command_, std::filesystem::perms::owner_all);
  StartCore();
  ASSERT_TRUE(
      AwaitLog("[CORE] Grace window passed - Command is healthy", seconds(70)))
      << Log();
  IPCMessage status = Request({.Type = "CORE_STATUS"});
  EXPECT_EQ(status.Version, "1.0.0");
  ASSERT_TRUE(status.Details.has_value());
  EXPECT_NE(status.Details->CommandPid, 0);
  EXPECT_EQ(status.Details->CrashCount, 0);
  EXPECT_THAT(Log(), HasSubstr("version=1.0.0"));
}
#endif

}  // namespace
}  // namespace zorvane
