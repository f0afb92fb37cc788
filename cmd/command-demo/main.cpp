// zorvane-command: the demo Command, a small agent that the Core runs.
//
//   zorvane-command -version
//       prints "Zorvane Command <version>" and exits
//   zorvane-command -m agentsvc -epoch N -core-pid PID
//       runs as the Core's agent until it is killed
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
//   ZV_DEMO_SILENT=1           the agent never talks to the Core on the pipe
// Unknown arguments or unreadable values print the usage and exit with 2.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"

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

// The agent's life as the Core's Command. The pipe client plugs in here:
// unless `options.silent`, it will connect to the Core's pipe and send
// heartbeats for as long as the agent runs. Until it exists the agent only
// waits.
int RunAgent(const AgentOptions& options) {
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
  if (!options.exit_after) SleepUntilKilled();
  std::this_thread::sleep_for(*options.exit_after);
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
  return RunAgent(options);
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) {
  return zorvane::Main(std::vector<std::string>(argv + 1, argv + argc));
}
