/*
 * Turns a command line into one action and an exit code. RunEntry parses the arguments, settles
 * help and malformed input first, then the version request, and only then dispatches on the mode
 * through the callbacks of its environment. ProcessEntryEnvironment fills those callbacks with the
 * real service functions and output streams.
 */
#include "core/entry/entry.h"

#include "core/entry/options.h"
#include "core/service/core_service.h"
#include "core/service/service_install.h"
#include "core/version.h"
#include "platform/file.h"
#include "platform/system.h"

namespace zorvane {
namespace {

// The usage text is cut in two where the version belongs, so that UsageText can join the parts
// around it.
constexpr std::string_view kUsageBefore = "Zorvane Core ";
constexpr std::string_view kUsageAfter =
    " - Supervisor Service\n"
    "\n"
    "Usage:\n"
    "  zorvane-core.exe -m <mode> [options]\n"
    "\n"
    "Modes:\n"
    "  svc         Run as Windows Service (normal operation)\n"
    "  install     Install Windows Service\n"
    "  uninstall   Remove Windows Service\n"
    "  debug       Run interactively with console output\n"
    "\n"
    "Options:\n"
    "  -version    Print version and exit\n"
    "  -log        Log level: DEBUG, INFO, WARN, ERROR (default: INFO)\n"
    "\n"
    "Examples:\n"
    "  zorvane-core.exe -m install     Install the service\n"
    "  zorvane-core.exe -m debug -log DEBUG    Run interactively with debug "
    "logging\n";

}  // namespace

std::string VersionLine(std::string_view version, std::string_view os,
                        std::string_view arch) {
  std::string line = "Zorvane Core ";
  line += version;
  line += " (";
  line += os;
  line += '/';
  line += arch;
  line += ")\n";
  return line;
}

std::string UsageText(std::string_view version) {
  std::string text(kUsageBefore);
  text += version;
  text += kUsageAfter;
  return text;
}

// Both inputs are parameters, so the choice between them depends on no process state; GetBaseDir
// supplies the real ones.
std::string BaseDirFrom(const Result<std::string>& executable_path,
                        const std::string& program_files) {
  if (executable_path.ok()) return DirName(*executable_path);
  return JoinPath(program_files, "ZorvaneAgent");
}

std::string GetBaseDir() {
  return BaseDirFrom(ExecutablePath(), GetEnv("ProgramFiles"));
}

int RunEntry(const std::vector<std::string>& argv,
             const EntryEnvironment& env) {
  // An empty argv is accepted: it parses as no options at all, which ends in the usage text and
  // exit code 0.
  std::string program = argv.empty() ? std::string() : argv[0];
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

  ParseOutcome parsed = ParseOptions(program, args);
  switch (parsed.action) {
    case ParseOutcome::Action::kHelp:
      env.err(parsed.diagnostics);
      return 0;
    case ParseOutcome::Action::kMalformed:
      env.err(parsed.diagnostics);
      return 2;
    case ParseOutcome::Action::kRun:
      break;
  }
  const Options& options = parsed.options;
  // The version request wins over any mode: "-m install -version" prints the version and installs
  // nothing.
  if (options.version) {
    env.out(VersionLine(kVersion, TargetOS(), TargetArch()));
    return 0;
  }

  std::string base_dir = env.base_dir();
  // Maps a mode's outcome to the exit code. The failure text goes to env.out; env.err carries only
  // the parser's diagnostics.
  auto report = [&](std::string_view label, const Error& err) {
    if (!err) return 0;
    env.out(std::string(label) + " " + err.message() + "\n");
    return 1;
  };
  const std::string& mode = options.mode;
  // A missing mode counts as a request for help and exits with 0, while an unknown mode prints the
  // same text but exits with 1.
  if (mode.empty()) {
    env.out(UsageText(kVersion));
    return 0;
  }
  // The service run gets only the base directory; options.log is handed to the debug mode alone.
  if (mode == "svc") return report("Service error:", env.run_service(base_dir));
  if (mode == "debug") {
    env.out("Running in debug mode (Ctrl+C to stop)\n");
    return report("Error:", env.run_interactive(base_dir, options.log));
  }
  if (mode == "install") {
    // This flag is read only under install, as purge is only under uninstall; with another mode
    // either one is ignored without a message.
    if (options.protect_folder) {
      return report("Install error:",
                    env.protect_folder_and_install_service(base_dir));
    }
    return report("Install error:", env.install_service(base_dir));
  }
  if (mode == "uninstall") {
    if (options.purge) {
      return report("Uninstall error:",
                    env.uninstall_service_and_purge(base_dir));
    }
    return report("Uninstall error:", env.uninstall_service(base_dir));
  }
  env.out("Unknown mode: " + mode + "\n");
  env.out(UsageText(kVersion));
  return 1;
}

EntryEnvironment ProcessEntryEnvironment() {
  EntryEnvironment env;
  env.base_dir = GetBaseDir;
  env.run_service = RunService;
  env.run_interactive = RunInteractive;
  // A lambda fixes the arguments because InstallService is called both with and without a second
  // one: a plain function pointer carries no default arguments, and an overloaded name would not
  // pick one function.
  env.install_service = [](const std::string& base_dir) {
    return InstallService(base_dir);
  };
  env.protect_folder_and_install_service = [](const std::string& base_dir) {
    return InstallService(base_dir, {.protect_folder = true});
  };
  env.uninstall_service = [](const std::string& base_dir) {
    return UninstallService(base_dir);
  };
  env.uninstall_service_and_purge = [](const std::string& base_dir) {
    return UninstallService(base_dir, {.purge = true});
  };
  env.out = WriteStdout;
  env.err = WriteStderr;
  return env;
}

}  // namespace zorvane
