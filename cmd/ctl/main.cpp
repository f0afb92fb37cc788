// zorvane-ctl: sends one request to the Core over its local pipe and prints
// the reply line as it came.
//
//   zorvane-ctl [-pipe NAME] status [--json] | ping |
//               apply-update [--wait [--json] [--timeout S]] PATH |
//               core-update [--wait [--json] [--timeout S]] PATH [SHA256] |
//               clear-distress | restart
//   zorvane-ctl verify [--base-dir DIR] PATH
//   zorvane-ctl --help | --version
//
// Exit status: 0 on PONG, STATUS or OK, and for --help and --version; 1 on
// ERROR, BUSY or any other reply; 2 on a malformed command line; 3 when no
// Core answers; 4 when the Core's pipe refuses this user. status and an
// update waited on, and verify, which asks no Core, have statuses of their
// own besides (kUsage says which).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "client/command_client.h"
#include "client/update_wait.h"
#include "core/ipc/ipc_message.h"
#include "core/ipc/pipe_protocol.h"
#include "core/update_trust.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/shutdown_signal.h"
#include "platform/system.h"

namespace zorvane {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoCore = 3;
constexpr int kExitDenied = 4;
// verify: the installed keys refuse every update, or none are installed.
constexpr int kExitKeysRefuse = 5;
constexpr int kExitNoKeys = 6;
// --wait: the update was rolled back, failed or interrupted; no verdict came
// within the timeout.
constexpr int kExitNotKept = 7;
constexpr int kExitNoVerdict = 8;
// status, the first that applies: the restarts stopped, no Command runs,
// distress is raised, the last update was rolled back or failed.
constexpr int kExitGaveUp = 10;
constexpr int kExitNoCommand = 11;
constexpr int kExitDistress = 12;
constexpr int kExitUpdateNotKept = 13;

#if defined(_WIN32)
constexpr char kDenied[] =
    "zorvane-ctl: permission denied: run as an administrator\n";
#else
constexpr char kDenied[] = "zorvane-ctl: permission denied: run as root\n";
#endif

// How long to keep dialling a Core that is not there (or restarting).
constexpr auto kConnectWindow = std::chrono::seconds(2);
// --wait without --timeout: time enough for a start, a version probe and
// the 45-s grace window, several times over.
constexpr int64_t kDefaultWaitSeconds = 300;

constexpr char kUsage[] =
    "usage: zorvane-ctl [-pipe NAME] COMMAND\n"
    "commands:\n"
    "  status [--json]           what the Core and its Command are doing, in\n"
    "                            words or as the Core's JSON reply\n"
    "  ping                      checks that the Core answers\n"
    "  apply-update [OPTS] PATH  installs PATH as the new Command\n"
    "  core-update [OPTS] PATH [SHA256]\n"
    "                            installs PATH as the new Core\n"
    "  clear-distress            clears the distress flag\n"
    "  restart                   starts the Command when none runs\n"
    "  verify [--base-dir DIR] PATH\n"
    "                            checks PATH.sig against the update keys in\n"
    "                            DIR/update-keys, offline (DIR: the installed\n"
    "                            Core's base directory)\n"
    "options:\n"
    "  -pipe NAME                the Core's pipe (default: zorvane-core)\n"
    "  --help, --version         print this text, or the version, and exit\n"
    "OPTS: [--allow-downgrade] [--wait [--json] [--timeout S]]\n"
    "  --allow-downgrade         let in a build older than the running one\n"
    "                            (where update keys are installed)\n"
    "  --wait                    once the Core is idle, send the update and\n"
    "                            return with its verdict\n"
    "  --json                    print the update's record as JSON, last\n"
    "  --timeout S               give up after S seconds (default 300)\n"
    "exit status: 0 success, 1 the Core refused (ERROR, BUSY), 2 bad usage,\n"
    "  3 no Core answers, 4 permission denied\n"
    "--wait exits 0 when the update was kept, 1 refused, 7 rolled back,\n"
    "  failed or interrupted, 8 no verdict within the timeout\n"
    "status exits 0 while the Command runs healthy, else the first of:\n"
    "  10 restarts stopped, 11 no Command running, 12 distress raised,\n"
    "  13 the last update was rolled back or failed\n"
    "verify exits 0 when a key signed PATH, 1 when the Core would refuse it\n"
    "  (no signature, bad signature, no key matches, unreadable), 5 when the\n"
    "  installed keys refuse every update, 6 when no keys are installed\n";

int UsageError(const std::string& problem) {
  WriteStderr("zorvane-ctl: " + problem + "\n" + kUsage);
  return kExitUsage;
}

// `path` made absolute against the working directory: the Core renames the
// file, whose name it must be able to use from its own directory.
std::optional<std::string> AbsolutePath(const std::string& path) {
  // char8_t text is read as UTF-8 on every platform.
  std::u8string utf8(path.begin(), path.end());
  std::error_code ec;
  std::filesystem::path full =
      std::filesystem::absolute(std::filesystem::path(utf8), ec);
  if (ec) return std::nullopt;
  std::u8string out = full.lexically_normal().u8string();
  return std::string(out.begin(), out.end());
}

// A SHA-256 as 64 hex digits, in lower case; nothing when it is not one.
std::optional<std::string> NormalizeHash(std::string hash) {
  if (hash.size() != 64) return std::nullopt;
  for (char& c : hash) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return hash;
}

// Seconds from 1 to a day, as decimal digits.
std::optional<int64_t> ParseSeconds(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 86400) return std::nullopt;
  return value;
}

struct Invocation {
  std::string pipe_name = kPipeName;
  IPCMessage request;
  bool json = false;  // status: the reply as it came; --wait: the record
  bool wait = false;
  int64_t timeout_seconds = kDefaultWaitSeconds;
};

// "3d 4h", "2h 5m", "4m 10s", "12s".
std::string DescribeDuration(int64_t seconds) {
  const int64_t d = seconds / 86400, h = seconds / 3600 % 24,
                m = seconds / 60 % 60, s = seconds % 60;
  if (d > 0) return std::to_string(d) + "d " + std::to_string(h) + "h";
  if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m";
  if (m > 0) return std::to_string(m) + "m " + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

// An update's record in words: "3 of the command, 1.0 → 1.1: rolled back
// (no heartbeat), 2026-12-18T09:30:00Z".
std::string DescribeUpdate(const UpdateRecord& u) {
  auto version = [](const std::string& v) {
    return v.empty() ? std::string("unknown") : v;
  };
  std::string text =
      std::to_string(u.Id) + " of the " + std::string(ToString(u.Kind)) + ", " +
      version(u.FromVersion) + " → " + version(u.ToVersion) + ": ";
  switch (u.Outcome) {
    case UpdateOutcome::kPending:
      text += "under way since " + u.Started;
      return text;
    case UpdateOutcome::kKept:
      text += "kept";
      break;
    case UpdateOutcome::kRolledBack:
      text += "rolled back";
      break;
    case UpdateOutcome::kFailed:
      text += "failed";
      break;
    case UpdateOutcome::kRefused:
      text += "refused";
      break;
    case UpdateOutcome::kInterrupted:
      text += "interrupted";
      break;
  }
  if (!u.Reason.empty()) text += " (" + u.Reason + ")";
  return text + ", " + u.Ended;
}

// The CORE_STATUS reply in words, one line each.
std::string DescribeStatus(const IPCMessage& reply) {
  const CoreStatusDetails d = reply.Details.value_or(CoreStatusDetails{});
  std::string text = "Core:     pid " + std::to_string(d.CorePid) + ", epoch " +
                     std::to_string(d.CoreEpoch) + ", " + d.State + "\n";
  text += "Command:  ";
  if (d.CommandPid != 0) {
    text += "pid " + std::to_string(d.CommandPid) + ", version " +
            (reply.Version.empty() ? "unknown" : reply.Version) + ", up " +
            DescribeDuration(d.CommandUptimeSeconds);
  } else {
    text += "not running";
  }
  if (d.LastExitCode) {
    text += ", last exit code " + std::to_string(*d.LastExitCode);
  }
  text += "\nCrashes:  " + std::to_string(d.CrashCount);
  if (d.GaveUp) text += ", restarts stopped (zorvane-ctl restart resumes)";
  text += "\nDistress: ";
  text += d.Distress ? "raised\n" : "no\n";
  if (d.LastUpdate) text += "Update:   " + DescribeUpdate(*d.LastUpdate) + "\n";
  return text;
}

// What status exits with: 0 while the Command runs healthy, else the first
// trouble that applies.
int StatusExit(const CoreStatusDetails& d) {
  if (d.GaveUp) return kExitGaveUp;
  if (d.CommandPid == 0) return kExitNoCommand;
  if (d.Distress) return kExitDistress;
  if (d.LastUpdate && (d.LastUpdate->Outcome == UpdateOutcome::kRolledBack ||
                       d.LastUpdate->Outcome == UpdateOutcome::kFailed)) {
    return kExitUpdateNotKept;
  }
  return kExitOk;
}

// --wait: sends the update once the Core is idle and reports its verdict.
int UpdateAndReport(const Invocation& inv, CommandClient& client,
                    Clock& clock) {
  UpdateWaitRequest request;
  request.kind = inv.request.Type == "CORE_UPDATE" ? UpdateKind::kCore
                                                   : UpdateKind::kCommand;
  request.path = inv.request.Path;
  request.expected_hash = inv.request.ExpectedHash;
  request.allow_downgrade = inv.request.AllowDowngrade;
  request.timeout = std::chrono::seconds(inv.timeout_seconds);
  Result<UpdateWaitResult> waited =
      UpdateAndWait(client, clock, request, /*cancel=*/nullptr);
  if (!waited.ok()) {
    if (waited.error().Is(ErrorKind::kAccessDenied)) {
      WriteStderr(kDenied +
                  ("zorvane-ctl: " + waited.error().message() + "\n"));
      return kExitDenied;
    }
    WriteStderr("zorvane-ctl: " + waited.error().message() + "\n");
    return kExitNoCore;
  }
  const UpdateWaitResult& result = *waited;
  if (result.end == UpdateWaitEnd::kRefused) {
    WriteStdout(result.refusal + "\n");
    return kExitRefused;
  }
  if (result.record) {
    WriteStdout(inv.json
                    ? EncodeUpdateRecord(*result.record) + "\n"
                    : "Update:   " + DescribeUpdate(*result.record) + "\n");
  }
  if (result.end == UpdateWaitEnd::kTimedOut) {
    WriteStderr("zorvane-ctl: no verdict within " +
                std::to_string(inv.timeout_seconds) +
                " s; the update may still be under way\n");
    return kExitNoVerdict;
  }
  switch (result.record->Outcome) {
    case UpdateOutcome::kKept:
      return kExitOk;
    case UpdateOutcome::kRefused:
      return kExitRefused;
    default:
      return kExitNotKept;
  }
}

// The base directory of the installed Core: this program's directory where
// the Core lies beside it (the Windows folder, an unpacked build), otherwise
// the package's.
std::string DefaultBaseDir() {
  Result<std::string> exe = ExecutablePath();
  const std::string dir = exe.ok() ? DirName(*exe) : ".";
#if defined(_WIN32)
  return dir;  // the ZIP puts zorvane-ctl.exe beside zorvane-core.exe
#else
  return FileExists(JoinPath(dir, "zorvane-core")) ? dir
                                                   : "/var/lib/zorvane-core";
#endif
}

// zorvane-ctl verify [--base-dir DIR] PATH: what the Core's signature check
// would say of PATH, without a Core.
int Verify(const std::vector<std::string>& operands) {
  std::string base_dir;
  size_t i = 0;
  if (i < operands.size() && operands[i] == "--base-dir") {
    if (i + 1 == operands.size() || operands[i + 1].empty()) {
      return UsageError("verify: --base-dir needs a directory");
    }
    base_dir = operands[i + 1];
    i += 2;
  }
  if (operands.size() != i + 1 || operands[i].empty()) {
    return UsageError("verify: wrong number of arguments");
  }
  if (base_dir.empty()) base_dir = DefaultBaseDir();
  const std::string& path = operands[i];
  Result<std::optional<std::vector<UpdateKey>>> keys = LoadUpdateKeys(base_dir);
  if (!keys.ok()) {
    WriteStderr("zorvane-ctl: " + keys.error().message() + "\n");
    return kExitKeysRefuse;
  }
  if (!keys->has_value()) {
    WriteStderr("zorvane-ctl: no " + std::string(kUpdateKeysDirName) + " in " +
                base_dir + ": the Core takes unsigned updates\n");
    return kExitNoKeys;
  }
  Result<std::string> signer = VerifyUpdateFile(**keys, path);
  if (!signer.ok()) {
    WriteStderr("zorvane-ctl: " + signer.error().message() + "\n");
    return kExitRefused;
  }
  WriteStdout(path + ": signed by " + *signer + "\n");
  return kExitOk;
}

// The request the command line asks for, or the exit status of a usage
// error (already reported).
std::variant<Invocation, int> Parse(const std::vector<std::string>& args) {
  Invocation inv;
  size_t i = 0;
  if (i < args.size() && args[i] == "-pipe") {
    if (i + 1 == args.size() || args[i + 1].empty()) {
      return UsageError("-pipe needs a name");
    }
    inv.pipe_name = args[i + 1];
    i += 2;
  }
  if (i == args.size()) return UsageError("no command given");
  const std::string& verb = args[i];
  std::vector<std::string> operands(args.begin() + i + 1, args.end());
  auto operand_count = [&](size_t least, size_t most) {
    return operands.size() >= least && operands.size() <= most;
  };

  if (verb == "status" && (operand_count(0, 0) ||
                           (operands.size() == 1 && operands[0] == "--json"))) {
    inv.request.Type = "CORE_STATUS";
    inv.json = !operands.empty();
  } else if (verb == "ping" && operand_count(0, 0)) {
    // No version: this is not the Command, whose version the Core records
    // from its PINGs.
    inv.request.Type = "PING";
  } else if (verb == "clear-distress" && operand_count(0, 0)) {
    inv.request.Type = "CLEAR_DISTRESS";
  } else if (verb == "restart" && operand_count(0, 0)) {
    inv.request.Type = "RESTART";
  } else if (verb == "apply-update" || verb == "core-update") {
    // The options come before PATH.
    size_t o = 0;
    bool timeout_given = false;
    for (; o < operands.size() && operands[o].starts_with("--"); ++o) {
      if (operands[o] == "--wait") {
        inv.wait = true;
      } else if (operands[o] == "--json") {
        inv.json = true;
      } else if (operands[o] == "--allow-downgrade") {
        inv.request.AllowDowngrade = true;
      } else if (operands[o] == "--timeout" && o + 1 < operands.size()) {
        std::optional<int64_t> seconds = ParseSeconds(operands[++o]);
        if (!seconds) {
          return UsageError(verb +
                            ": --timeout needs a whole number of "
                            "seconds from 1 to 86400");
        }
        inv.timeout_seconds = *seconds;
        timeout_given = true;
      } else {
        return UsageError(verb + ": unknown option " + operands[o]);
      }
    }
    if ((inv.json || timeout_given) && !inv.wait) {
      return UsageError(verb + ": --json and --timeout go with --wait");
    }
    operands.erase(operands.begin(), operands.begin() + o);
    const bool fits =
        verb == "apply-update" ? operand_count(1, 1) : operand_count(1, 2);
    if (!fits) return UsageError(verb + ": wrong number of arguments");
    if (operands[0].empty()) return UsageError(verb + ": PATH is empty");
    std::optional<std::string> path = AbsolutePath(operands[0]);
    if (!path) {
      return UsageError(verb + ": cannot make " + operands[0] + " absolute");
    }
    inv.request.Path = *path;
    if (verb == "apply-update") {
      inv.request.Type = "APPLY_UPDATE";
    } else {
      inv.request.Type = "CORE_UPDATE";
      if (operands.size() == 2) {
        std::optional<std::string> hash = NormalizeHash(operands[1]);
        if (!hash) {
          return UsageError("core-update: SHA256 must be 64 hex digits");
        }
        inv.request.ExpectedHash = *hash;
      }
    }
  } else if (verb == "status" || verb == "ping" || verb == "clear-distress" ||
             verb == "restart") {
    return UsageError(verb + ": wrong number of arguments");
  } else {
    return UsageError("unknown command: " + verb);
  }
  return inv;
}

int Main(const std::vector<std::string>& args) {
  if (args.size() == 1 &&
      (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    WriteStdout(kUsage);
    return kExitOk;
  }
  if (args.size() == 1 && (args[0] == "-version" || args[0] == "--version")) {
    WriteStdout(std::string("zorvane-ctl ") + kVersion + "\n");
    return kExitOk;
  }
  if (!args.empty() && args[0] == "verify") {
    return Verify(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::variant<Invocation, int> parsed = Parse(args);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Invocation& inv = std::get<Invocation>(parsed);

  ClientOptions options;
  options.pipe_name = inv.pipe_name;
  Clock& clock = RealClock();
  CommandClient client(options, clock);
  auto give_up = std::make_shared<ShutdownSignal>();
  std::shared_ptr<Timer> window =
      clock.AfterFunc(kConnectWindow, [give_up] { give_up->Raise(); });
  Error err = client.Connect(give_up.get());
  window->Stop();
  if (err.Is(ErrorKind::kAccessDenied)) {
    WriteStderr(kDenied + ("zorvane-ctl: " + err.message() + "\n"));
    return kExitDenied;
  }
  if (err) {
    WriteStderr("zorvane-ctl: no Core answers: " + err.message() + "\n");
    return kExitNoCore;
  }
  if (inv.wait) return UpdateAndReport(inv, client, clock);
  Result<std::string> line = client.RequestLine(inv.request);
  if (line.ok() && inv.request.Type == "CORE_STATUS") {
    Result<IPCMessage> reply = DecodeIPCMessage(*line);
    if (reply.ok() && reply->Type == "ERROR" &&
        reply->Error == "unknown message type") {
      // A Core from before CORE_STATUS: its STATUS reply is all it tells.
      line = client.RequestLine(IPCMessage{.Type = "STATUS"});
    } else if (reply.ok() && reply->Type == "CORE_STATUS") {
      WriteStdout(inv.json ? *line : DescribeStatus(*reply));
      return StatusExit(reply->Details.value_or(CoreStatusDetails{}));
    }
  }
  if (!line.ok()) {
    WriteStderr("zorvane-ctl: no reply from the Core: " +
                line.error().message() + "\n");
    return kExitNoCore;
  }
  WriteStdout(*line);
  Result<IPCMessage> reply = DecodeIPCMessage(*line);
  if (!reply.ok()) return kExitRefused;
  const std::string& type = reply->Type;
  const bool ok = type == "PONG" || type == "STATUS" || type == "CORE_STATUS" ||
                  type == "OK";
  return ok ? kExitOk : kExitRefused;
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) {
  std::vector<std::string> args = zorvane::CommandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return zorvane::Main(args);
}
