// zorvane-command: the demo Command, a small agent that the Core runs.
//
//   zorvane-command -version
//       prints "Zorvane Command <version>" and exits
//   zorvane-command -m agentsvc -epoch N -core-pid PID
//       runs as the Core's agent until it is killed: says so on standard
//       output, and what happens on the pipe on standard error
//   zorvane-command -m child
//       sleeps until it is killed; the agent starts itself so (see below)
//
// Behaviours for tests and demos, read from the environment it inherits:
//   ZV_DEMO_VERSION            the version -version prints (default 1.0.0)
//   ZV_DEMO_VERSION_EXIT_CODE  the exit code of -version (default 0)
//   ZV_DEMO_ARGS_FILE          on every start, appends one line to this file:
//                              the arguments after the program name,
//                              space-joined, then a space and the process id
//   ZV_DEMO_EXIT_AFTER_MS      the agent exits after this many milliseconds
//   ZV_DEMO_EXIT_CODE          ...with this exit code (default 0)
//   ZV_DEMO_SPAWN_CHILD=1      the agent starts a copy of itself with
//                              "-m child", in the agent's process group and
//                              under it in the process tree: killing the
//                              agent alone leaves the child running (an agent
//                              that exits by itself ends its child first)
//   ZV_DEMO_SILENT=1           the agent never talks to the Core on the pipe;
//                              otherwise it sends PING with its version every
//                              5 seconds, reconnecting whenever it must
//   ZV_DEMO_PIPE               the pipe's name (default zorvane-core)
//   ZV_DEMO_REQUEST            one request sent after the first PONG, its
//                              reply written to standard error:
//                              TYPE, TYPE:PATH or CORE_UPDATE:PATH:SHA256
//                              ("APPLY_UPDATE:/opt/cmd.new", "CLEAR_DISTRESS")
//   ZV_DEMO_TITLE              renames the process first thing, as process-
//                              title libraries do: its thread name (Linux)
//                              and argv[0], overwritten in place
// Unknown arguments or unreadable values print the usage and exit with 2.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/command_client.h"
#include "core/ipc/ipc_message.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/shutdown_signal.h"
#include "platform/system.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace zorvane {
namespace {

constexpr char kDefaultVersion[] = "1.0.0";
constexpr int kUsageExitCode = 2;

constexpr char kUsage[] =
    "usage: zorvane-command -version\n"
    "       zorvane-command -m agentsvc -epoch N -core-pid PID\n";

struct AgentOptions {
  int64_t epoch = 0;
  int64_t core_pid = 0;
  std::optional<std::chrono::milliseconds> exit_after;
  int exit_code = 0;
  bool spawn_child = false;
  bool silent = false;
  std::string version = kDefaultVersion;
  std::string pipe_name = kPipeName;
  std::optional<IPCMessage> request;
};

std::optional<int64_t> ParseInt(const std::string& text) {
  size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  return std::stoll(text);
}

// The integer in environment variable `name`, `fallback` when it is unset;
// nothing when it is set to something else.
std::optional<int64_t> EnvInt(const std::string& name, int64_t fallback) {
  std::string value = GetEnv(name);
  if (value.empty()) return fallback;
  std::optional<int64_t> parsed = ParseInt(value);
  if (!parsed) WriteStderr("zorvane-command: " + name + " is not an integer\n");
  return parsed;
}

bool IsHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads ZV_DEMO_REQUEST: TYPE or TYPE:PATH; for CORE_UPDATE a last ":HASH"
// (64 hex digits, or empty) is the expected hash, so Windows paths with a
// drive letter still read as paths.
IPCMessage ParseRequest(const std::string& text) {
  IPCMessage request;
  size_t colon = text.find(':');
  request.Type = text.substr(0, colon);
  if (colon == std::string::npos) return request;
  request.Path = text.substr(colon + 1);
  size_t last = request.Path.rfind(':');
  if (request.Type == "CORE_UPDATE" && last != std::string::npos &&
      (last + 1 == request.Path.size() ||
       IsHash(std::string_view(request.Path).substr(last + 1)))) {
    request.ExpectedHash = request.Path.substr(last + 1);
    request.Path.resize(last);
  }
  return request;
}

Error AppendLine(const std::string& path, const std::string& line) {
  Result<File> file = File::Open(path, File::Mode::kAppend);
  if (!file.ok() && file.error().Is(ErrorKind::kNotFound)) {
    file = File::Open(path, File::Mode::kCreateExclusive);
    // Created by someone else in between.
    if (!file.ok() && file.error().Is(ErrorKind::kAlreadyExists)) {
      file = File::Open(path, File::Mode::kAppend);
    }
  }
  if (!file.ok()) return file.error();
  if (Error err = file->Write(line + "\n")) return err;
  return file->Close();
}

Error RecordStart(const std::vector<std::string>& args) {
  std::string path = GetEnv("ZV_DEMO_ARGS_FILE");
  if (path.empty()) return {};
  std::string line;
  for (const std::string& arg : args) line += arg + " ";
  line += std::to_string(CurrentProcessId());
  return AppendLine(path, line);
}

[[noreturn]] void SleepUntilKilled() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

Result<std::unique_ptr<Process>> SpawnChild() {
  Result<std::string> self = ExecutablePath();
  if (!self.ok()) return self.error();
  ProcessSpec spec;
  spec.program = *self;
  spec.args = {"-m", "child"};
  return StartProcess(spec);
}

std::string Describe(const ClientEvent& event) {
  switch (event.kind) {
    case ClientEvent::Kind::kConnected:
      return "connected";
    case ClientEvent::Kind::kRetrying:
      return "cannot connect: " + event.error.message();
    case ClientEvent::Kind::kPong:
      return "PONG";
    case ClientEvent::Kind::kDropped:
      return "heartbeat failed: " + event.error.message();
  }
  return "";
}

// Talks to the Core on its pipe for as long as it lives: heartbeats on a
// thread of its own, and the one request of ZV_DEMO_REQUEST.
class CoreLink {
 public:
  explicit CoreLink(const AgentOptions& options)
      : request_(options.request),
        client_(clientOptions(options), RealClock()) {
    thread_ = std::thread([this] { client_.RunHeartbeat(&stop_); });
  }
  ~CoreLink() {
    stop_.Raise();
    thread_.join();
  }

 private:
  ClientOptions clientOptions(const AgentOptions& agent) {
    ClientOptions options;
    options.pipe_name = agent.pipe_name;
    options.core_pid = agent.core_pid;
    options.version = agent.version;
    // Runs on the heartbeat thread.
    options.on_event = [this](const ClientEvent& event) { onEvent(event); };
    return options;
  }

  void onEvent(const ClientEvent& event) {
    if (event.kind != ClientEvent::Kind::kPong) {
      WriteStderr("zorvane-command: " + Describe(event) + "\n");
      return;
    }
    if (!request_) return;
    IPCMessage request = *std::exchange(request_, std::nullopt);
    Result<std::string> reply = client_.RequestLine(request);
    WriteStderr("zorvane-command: " + request.Type + " reply: " +
                (reply.ok() ? *reply : reply.error().message() + "\n"));
  }

  std::optional<IPCMessage> request_;  // until sent; heartbeat thread only
  CommandClient client_;
  ShutdownSignal stop_;
  std::thread thread_;
};

// The agent's life as the Core's Command: unless `options.silent`, it keeps
// a heartbeat going on the Core's pipe while it runs.
int RunAgent(const AgentOptions& options) {
  WriteStdout("zorvane-command: agent of epoch " +
              std::to_string(options.epoch) + " started, pid " +
              std::to_string(CurrentProcessId()) + "\n");
  std::unique_ptr<Process> child;
  if (options.spawn_child) {
    auto started = SpawnChild();
    if (!started.ok()) {
      WriteStderr("zorvane-command: start child: " + started.error().message() +
                  "\n");
      return 1;
    }
    child = std::move(started).value();
  }
  std::optional<CoreLink> link;
  if (!options.silent) link.emplace(options);
  if (!options.exit_after) SleepUntilKilled();
  std::this_thread::sleep_for(*options.exit_after);
  link.reset();
  if (child) {
    child->Terminate().Ignore();
    child->Wait().error().Ignore();
  }
  return options.exit_code;
}

int PrintVersion() {
  std::optional<int64_t> code = EnvInt("ZV_DEMO_VERSION_EXIT_CODE", 0);
  if (!code) return kUsageExitCode;
  std::string version = GetEnv("ZV_DEMO_VERSION");
  WriteStdout("Zorvane Command " +
              (version.empty() ? kDefaultVersion : version) + "\n");
  return static_cast<int>(*code);
}

int Usage() {
  WriteStderr(kUsage);
  return kUsageExitCode;
}

int Main(const std::vector<std::string>& args) {
  if (Error err = RecordStart(args)) {
    WriteStderr("zorvane-command: " + err.message() + "\n");
    return 1;
  }
  if (args.size() == 1 && args[0] == "-version") return PrintVersion();

  std::string mode;
  std::optional<int64_t> epoch, core_pid;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 == args.size()) return Usage();
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "-m") {
      mode = value;
    } else if (flag == "-epoch") {
      if (!(epoch = ParseInt(value))) return Usage();
    } else if (flag == "-core-pid") {
      if (!(core_pid = ParseInt(value)) || *core_pid <= 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (mode == "child" && !epoch && !core_pid) SleepUntilKilled();
  if (mode != "agentsvc" || !epoch || !core_pid) return Usage();

  AgentOptions options;
  options.epoch = *epoch;
  options.core_pid = *core_pid;
  std::optional<int64_t> exit_after = EnvInt("ZV_DEMO_EXIT_AFTER_MS", -1);
  std::optional<int64_t> exit_code = EnvInt("ZV_DEMO_EXIT_CODE", 0);
  if (!exit_after || !exit_code) return kUsageExitCode;
  if (*exit_after >= 0) {
    options.exit_after = std::chrono::milliseconds(*exit_after);
  }
  options.exit_code = static_cast<int>(*exit_code);
  options.spawn_child = GetEnv("ZV_DEMO_SPAWN_CHILD") == "1";
  options.silent = GetEnv("ZV_DEMO_SILENT") == "1";
  if (std::string version = GetEnv("ZV_DEMO_VERSION"); !version.empty()) {
    options.version = version;
  }
  if (std::string pipe = GetEnv("ZV_DEMO_PIPE"); !pipe.empty()) {
    options.pipe_name = pipe;
  }
  if (std::string request = GetEnv("ZV_DEMO_REQUEST"); !request.empty()) {
    options.request = ParseRequest(request);
  }
  return RunAgent(options);
}

}  // namespace
}  // namespace zorvane

// ZV_DEMO_TITLE (see above).
static void Retitle(char* argv0) {
  const char* title = std::getenv("ZV_DEMO_TITLE");
  if (title == nullptr || *title == '\0' || argv0 == nullptr) return;
#if defined(__linux__)
  ::prctl(PR_SET_NAME, title, 0, 0, 0);
#endif
  const size_t room = std::strlen(argv0);
  std::memset(argv0, 0, room);
  std::memcpy(argv0, title, std::min(room, std::strlen(title)));
}

int main(int argc, char** argv) {
  Retitle(argc > 0 ? argv[0] : nullptr);
  return zorvane::Main(std::vector<std::string>(argv + 1, argv + argc));
}
