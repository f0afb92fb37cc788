// service-probe: a service for the service host's tests. It runs a delegate
// through NewServiceHost and appends what happens to a log file, one line
// each:
//   mode service|console   what StartedByServiceManager() decided
//   start                  Start was called
//   stop                   Stop was called
//   run ok|run failed: M   what Run returned, as the process ends
//
// Usage: service-probe [--name NAME] [--fail-start] [--fail-stop]
//                      [--hold-start GATE] [--hold-stop GATE]
//                      [--wait-outside] [--interrupt-after-start] LOG
//   --fail-start              Start returns an error
//   --fail-stop               Stop returns an error
//   --hold-start, --hold-stop after logging, Start (Stop) waits until the
//                             file GATE exists (a minute at most), telling
//                             its progress every 100 ms as a status text
//   --wait-outside            the start's wait is one on another program
//   --interrupt-after-start   once started, sends Ctrl+C to its own console
//                             (start it with a console of its own)

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/service_host.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

struct ProbeOptions {
  std::string name = "ZorvaneProbe";
  std::wstring log_path;
  bool fail_start = false;
  bool fail_stop = false;
  std::wstring start_gate;
  std::wstring stop_gate;
  bool interrupt_after_start = false;
  bool wait_outside = false;
};

// Appends one line; opened per line so that a reader sees each line as soon
// as it is written.
void AppendLine(const std::wstring& path, std::string_view line) {
  ScopedHandle file(
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  std::string text(line);
  text += '\n';
  DWORD written = 0;
  ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// Lets a test hold the probe inside Start or Stop for as long as it needs
// to look at the pending state. Tells `progress` as the status text every
// 100 ms, numbered.
void WaitForGate(const std::wstring& gate, const std::string& progress) {
  if (gate.empty()) return;
  for (int i = 0; i < 6000; ++i) {
    if (::GetFileAttributesW(gate.c_str()) != INVALID_FILE_ATTRIBUTES) return;
    if (i % 10 == 0) {
      SetServiceManagerStatus(progress + " " + std::to_string(i / 10));
    }
    ::Sleep(10);
  }
}

class ProbeDelegate final : public ServiceDelegate {
 public:
  explicit ProbeDelegate(const ProbeOptions& options) : options_(options) {}

  Error Start() override {
    AppendLine(options_.log_path, "start");
    std::string progress = options_.wait_outside
                               ? std::string(kServiceWaitingPrefix) + " gate"
                               : "starting: step";
    WaitForGate(options_.start_gate, progress);
    if (options_.fail_start) return Error::Msg("probe start failed");
    if (options_.interrupt_after_start) {
      // From another thread, so that the interrupt arrives while the host
      // waits for it, as a user's Ctrl+C would.
      std::wstring log_path = options_.log_path;
      std::thread([log_path] {
        if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
          AppendLine(log_path,
                     "interrupt failed: " + std::to_string(::GetLastError()));
        }
      }).detach();
    }
    return {};
  }

  Error Stop() override {
    AppendLine(options_.log_path, "stop");
    WaitForGate(options_.stop_gate, "stopping: step");
    if (options_.fail_stop) return Error::Msg("probe stop failed");
    return {};
  }

 private:
  const ProbeOptions& options_;
};

bool ParseOptions(const std::vector<std::wstring>& args, ProbeOptions* out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (arg == L"--name" && i + 1 < args.size()) {
      out->name = Narrow(args[++i]);
    } else if (arg == L"--hold-start" && i + 1 < args.size()) {
      out->start_gate = args[++i];
    } else if (arg == L"--hold-stop" && i + 1 < args.size()) {
      out->stop_gate = args[++i];
    } else if (arg == L"--fail-start") {
      out->fail_start = true;
    } else if (arg == L"--fail-stop") {
      out->fail_stop = true;
    } else if (arg == L"--wait-outside") {
      out->wait_outside = true;
    } else if (arg == L"--interrupt-after-start") {
      out->interrupt_after_start = true;
    } else if (!arg.starts_with(L"--") && out->log_path.empty()) {
      out->log_path = arg;
    } else {
      return false;
    }
  }
  return !out->log_path.empty();
}

std::vector<std::wstring> CommandLineArguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ::LocalFree(argv);
  return args;
}

int ProbeMain() {
  ProbeOptions options;
  if (!ParseOptions(CommandLineArguments(), &options)) return 2;
  AppendLine(options.log_path,
             StartedByServiceManager() ? "mode service" : "mode console");
  ProbeDelegate delegate(options);
  ServiceConfig config;
  config.name = options.name;
  auto host = NewServiceHost(&delegate, std::move(config));
  if (!host.ok()) {
    AppendLine(options.log_path, "run failed: " + host.error().message());
    return 1;
  }
  Error result = (*host)->Run();
  AppendLine(options.log_path,
             result ? "run failed: " + result.message() : "run ok");
  return result ? 1 : 0;
}

}  // namespace
}  // namespace zorvane

int main() { return zorvane::ProbeMain(); }
