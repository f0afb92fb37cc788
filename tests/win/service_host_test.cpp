// End-to-end tests of the Windows service host. The service control manager
// (or a console) runs service-probe, a delegate that logs each call, and the
// tests drive it the way an operator would: the SCM API, net start/stop,
// Ctrl+C.

#include "platform/service_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/scoped_sc_handle.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

using std::chrono::steady_clock;

// How long a real process gets to reach a state; polled every kPollInterval.
constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

constexpr DWORD kAcceptedWhileRunning =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN;

std::string Describe(std::string_view what) {
  return LastWinError(what).message();
}

// The Windows form of `path`: under Wine a Linux path becomes "Z:\...".
std::wstring FullPath(const std::wstring& path) {
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return full;
}

std::wstring ProbeExe() { return FullPath(Widen(ZV_SERVICE_PROBE_EXE)); }

std::wstring Quote(const std::wstring& arg) { return L"\"" + arg + L"\""; }

// The probe's command line: its path, the options, the log file.
std::wstring ProbeCommandLine(const std::wstring& name,
                              const std::vector<std::wstring>& options,
                              const std::wstring& log) {
  std::wstring line = Quote(ProbeExe()) + L" --name " + name;
  for (const std::wstring& option : options) line += L" " + option;
  return line + L" " + Quote(log);
}

// Unique per process and per call: each test runs in a process of its own,
// and a service left behind by a crashed run never collides with a new one.
std::wstring UniqueName(std::wstring_view prefix) {
  static int counter = 0;
  return std::wstring(prefix) + L"-" +
         std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// A scratch directory with the probe's log and gate files, removed at the
// end.
class ProbeFiles {
 public:
  ProbeFiles() {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    dir_ = std::wstring(temp, n) + UniqueName(L"zv-service-host");
    ::CreateDirectoryW(dir_.c_str(), nullptr);
  }
  ~ProbeFiles() {
    for (const wchar_t* name : {L"probe.log", L"start.gate", L"stop.gate"}) {
      ::DeleteFileW(Path(name).c_str());
    }
    ::RemoveDirectoryW(dir_.c_str());
  }
  ProbeFiles(const ProbeFiles&) = delete;
  ProbeFiles& operator=(const ProbeFiles&) = delete;

  std::wstring log() const { return Path(L"probe.log"); }
  // A gate the probe waits for in Start ("start") or Stop ("stop").
  std::wstring Gate(std::wstring_view step) const {
    return Path(std::wstring(step) + L".gate");
  }
  void OpenGate(std::wstring_view step) const {
    ScopedHandle file(::CreateFileW(Gate(step).c_str(), GENERIC_WRITE, 0,
                                    nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid()) << Describe("create gate");
  }

  std::vector<std::string> LogLines() const {
    ScopedHandle file(
        ::CreateFileW(log().c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return {};
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) &&
           n > 0) {
      text.append(buffer, n);
    }
    return SplitLines(text);
  }

  // The whole log once its last line starts with `prefix`; what was there at
  // the time limit otherwise.
  std::vector<std::string> WaitForLastLine(std::string_view prefix) const {
    auto deadline = steady_clock::now() + kWaitLimit;
    for (;;) {
      std::vector<std::string> lines = LogLines();
      if (!lines.empty() && lines.back().starts_with(prefix)) return lines;
      if (steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  // The whole log once the probe has written what Run returned: its last
  // line, written as the process ends.
  std::vector<std::string> WaitForRunResult() const {
    return WaitForLastLine("run ");
  }

  std::wstring Path(const std::wstring& name) const {
    return dir_ + L"\\" + name;
  }

 private:
  std::wstring dir_;
};

std::string StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    default:
      return "state " + std::to_string(state);
  }
}

// Each test registers the probe as a demand-start service of its own and
// removes it at the end, stopping (or, as a last resort, killing) it first.
class ServiceHostTest : public testing::Test {
 protected:
  void SetUp() override {
    scm_.Reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(scm_.valid()) << Describe("OpenSCManager");
    name_ = UniqueName(L"ZorvaneProbe");
  }

  void TearDown() override {
    if (!service_.valid()) return;
    SERVICE_STATUS_PROCESS status = QueryStatus();
    if (status.dwCurrentState != SERVICE_STOPPED) {
      SERVICE_STATUS ignored;
      ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &ignored);
      status = WaitForState(SERVICE_STOPPED);
    }
    if (status.dwCurrentState != SERVICE_STOPPED && last_pid_ != 0) {
      ScopedHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, last_pid_));
      if (process.valid()) ::TerminateProcess(process.get(), 1);
    }
    WaitForProbeExit();
    EXPECT_TRUE(::DeleteService(service_.get())) << Describe("DeleteService");
    service_.Reset();
  }

  // Registers the probe, run with `options` and logging to files_.log().
  void InstallProbe(const std::vector<std::wstring>& options = {}) {
    std::wstring command = ProbeCommandLine(name_, options, files_.log());
    service_.Reset(::CreateServiceW(
        scm_.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service_.valid()) << Describe("CreateService");
  }

  void StartProbe() {
    ASSERT_TRUE(::StartServiceW(service_.get(), 0, nullptr))
        << Describe("StartService");
  }

  SERVICE_STATUS_PROCESS QueryStatus() {
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
      ADD_FAILURE() << Describe("QueryServiceStatusEx");
    }
    if (status.dwProcessId != 0) last_pid_ = status.dwProcessId;
    return status;
  }

  // Polls until the service reaches `state`; the last status seen otherwise.
  SERVICE_STATUS_PROCESS WaitForState(DWORD state) {
    auto deadline = steady_clock::now() + kWaitLimit;
    for (;;) {
      SERVICE_STATUS_PROCESS status = QueryStatus();
      if (status.dwCurrentState == state || steady_clock::now() >= deadline) {
        return status;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  // Polls until the service, in `state`, has raised its check-point past
  // `check_point`; the last status seen otherwise.
  SERVICE_STATUS_PROCESS WaitForCheckPointAbove(DWORD state,
                                                DWORD check_point) {
    auto deadline = steady_clock::now() + kWaitLimit;
    for (;;) {
      SERVICE_STATUS_PROCESS status = QueryStatus();
      bool raised =
          status.dwCurrentState == state && status.dwCheckPoint > check_point;
      if (raised || status.dwCurrentState != state ||
          steady_clock::now() >= deadline) {
        return status;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  void ExpectState(DWORD state) {
    SERVICE_STATUS_PROCESS status = WaitForState(state);
    EXPECT_EQ(StateName(status.dwCurrentState), StateName(state));
  }

  void StopProbe() {
    SERVICE_STATUS status = {};
    EXPECT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status))
        << Describe("ControlService(STOP)");
  }

  // The log's lines are final only once the probe process has ended.
  void WaitForProbeExit() {
    if (last_pid_ == 0) return;
    ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, last_pid_));
    if (process.valid()) {
      ::WaitForSingleObject(
          process.get(),
          static_cast<DWORD>(std::chrono::milliseconds(kWaitLimit).count()));
    }
  }

  // Runs `net VERB name` with no console output and returns its exit code.
  DWORD RunNet(const std::wstring& verb) {
    wchar_t system_dir[MAX_PATH + 1];
    UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH + 1);
    std::wstring exe = std::wstring(system_dir, n) + L"\\net.exe";
    std::wstring command = Quote(exe) + L" " + verb + L" " + name_;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    ScopedHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.get();
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                          0, nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << Describe("CreateProcess net");
      return ~DWORD{0};
    }
    ScopedHandle process(info.hProcess);
    ScopedHandle thread(info.hThread);
    DWORD exit_code = ~DWORD{0};
    if (::WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "net " << Narrow(verb) << " did not finish";
      ::TerminateProcess(process.get(), 1);
    } else {
      ::GetExitCodeProcess(process.get(), &exit_code);
    }
    return exit_code;
  }

  ScopedScHandle scm_;
  ScopedScHandle service_;
  std::wstring name_;
  ProbeFiles files_;
  DWORD last_pid_ = 0;
};

// How a service run ends, by what the delegate does.
struct LifecycleCase {
  const char* name;
  std::vector<std::wstring> options;
  bool reaches_running;
  DWORD win32_exit_code;
  DWORD service_exit_code;
  std::vector<std::string> log;
};

void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }

const LifecycleCase kLifecycleCases[] = {
    {"CleanStartAndStop",
     {},
     true,
     NO_ERROR,
     0,
     {"mode service", "start", "stop", "run ok"}},
    {"StopFails",
     {L"--fail-stop"},
     true,
     ERROR_SERVICE_SPECIFIC_ERROR,
     2,
     {"mode service", "start", "stop", "run failed: probe stop failed"}},
    {"StartFails",
     {L"--fail-start"},
     false,
     ERROR_SERVICE_SPECIFIC_ERROR,
     1,
     {"mode service", "start", "run failed: probe start failed"}},
};

class ServiceHostLifecycleTest
    : public ServiceHostTest,
      public testing::WithParamInterface<LifecycleCase> {};

TEST_P(ServiceHostLifecycleTest, ReportsEachStepToTheServiceManager) {
  const LifecycleCase& c = GetParam();
  InstallProbe(c.options);
  if (c.reaches_running) {
    StartProbe();
  } else if (!::StartServiceW(service_.get(), 0, nullptr)) {
    // A start that fails at once may report "stopped" before the manager
    // reads the service's first state; Wine's then answers StartService
    // with a request timeout. What the service reported is checked below.
    DWORD error = ::GetLastError();
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  }
  if (c.reaches_running) {
    SERVICE_STATUS_PROCESS running = WaitForState(SERVICE_RUNNING);
    ASSERT_EQ(StateName(running.dwCurrentState), StateName(SERVICE_RUNNING));
    EXPECT_EQ(running.dwControlsAccepted, kAcceptedWhileRunning);
    // Start is done before the service is reported running.
    EXPECT_EQ(files_.LogLines(),
              (std::vector<std::string>{"mode service", "start"}));
    StopProbe();
  }
  SERVICE_STATUS_PROCESS stopped = WaitForState(SERVICE_STOPPED);
  ASSERT_EQ(StateName(stopped.dwCurrentState), StateName(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, c.win32_exit_code);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, c.service_exit_code);
  EXPECT_EQ(stopped.dwControlsAccepted, 0u);
  EXPECT_EQ(files_.WaitForRunResult(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ServiceHostLifecycleTest,
                         testing::ValuesIn(kLifecycleCases),
                         [](const testing::TestParamInfo<LifecycleCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ServiceHostTest, ReportsProgressWhileStartAndStopArePending) {
  InstallProbe({L"--hold-start", Quote(files_.Gate(L"start")), L"--hold-stop",
                Quote(files_.Gate(L"stop"))});
  StartProbe();

  // Held inside Start, telling its progress: start-pending, no controls, a
  // rising check-point.
  ASSERT_EQ(files_.WaitForLastLine("start"),
            (std::vector<std::string>{"mode service", "start"}));
  SERVICE_STATUS_PROCESS starting = QueryStatus();
  ASSERT_EQ(StateName(starting.dwCurrentState),
            StateName(SERVICE_START_PENDING));
  EXPECT_GE(starting.dwCheckPoint, 1u);
  EXPECT_GT(starting.dwWaitHint, 0u);
  EXPECT_EQ(starting.dwControlsAccepted, 0u);
  SERVICE_STATUS_PROCESS later =
      WaitForCheckPointAbove(SERVICE_START_PENDING, starting.dwCheckPoint);
  EXPECT_EQ(StateName(later.dwCurrentState), StateName(SERVICE_START_PENDING));
  EXPECT_GT(later.dwCheckPoint, starting.dwCheckPoint);

  files_.OpenGate(L"start");
  ExpectState(SERVICE_RUNNING);

  // The handler reports stop-pending before Stop begins, so the manager
  // hands that state straight back to the one who asked.
  SERVICE_STATUS answer = {};
  ASSERT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_STOP, &answer))
      << Describe("ControlService(STOP)");
  EXPECT_EQ(StateName(answer.dwCurrentState), StateName(SERVICE_STOP_PENDING));
  EXPECT_EQ(answer.dwControlsAccepted, 0u);

  // Held inside Stop, telling its progress: still stop-pending, with a
  // rising check-point.
  ASSERT_EQ(files_.WaitForLastLine("stop"),
            (std::vector<std::string>{"mode service", "start", "stop"}));
  SERVICE_STATUS_PROCESS stopping = QueryStatus();
  ASSERT_EQ(StateName(stopping.dwCurrentState),
            StateName(SERVICE_STOP_PENDING));
  EXPECT_GT(stopping.dwWaitHint, 0u);
  later = WaitForCheckPointAbove(SERVICE_STOP_PENDING, stopping.dwCheckPoint);
  EXPECT_EQ(StateName(later.dwCurrentState), StateName(SERVICE_STOP_PENDING));
  EXPECT_GT(later.dwCheckPoint, stopping.dwCheckPoint);

  files_.OpenGate(L"stop");
  SERVICE_STATUS_PROCESS stopped = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(StateName(stopped.dwCurrentState), StateName(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(stopped.dwCheckPoint, 0u);
  EXPECT_EQ(
      files_.WaitForRunResult(),
      (std::vector<std::string>{"mode service", "start", "stop", "run ok"}));
}

// While the start waits on another program the service takes a stop, and
// stops as soon as the start returns.
TEST_F(ServiceHostTest, TakesAStopWhileTheStartWaitsOnAnotherProgram) {
  InstallProbe(
      {L"--wait-outside", L"--hold-start", Quote(files_.Gate(L"start"))});
  StartProbe();
  ASSERT_EQ(files_.WaitForLastLine("start"),
            (std::vector<std::string>{"mode service", "start"}));
  SERVICE_STATUS_PROCESS waiting =
      WaitForCheckPointAbove(SERVICE_START_PENDING, 1);
  ASSERT_EQ(StateName(waiting.dwCurrentState),
            StateName(SERVICE_START_PENDING));
  EXPECT_EQ(waiting.dwControlsAccepted, kAcceptedWhileRunning);

  SERVICE_STATUS answer = {};
  ASSERT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_STOP, &answer))
      << Describe("ControlService(STOP)");
  EXPECT_EQ(StateName(answer.dwCurrentState), StateName(SERVICE_STOP_PENDING));
  EXPECT_EQ(answer.dwControlsAccepted, 0u);

  files_.OpenGate(L"start");
  SERVICE_STATUS_PROCESS stopped = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(StateName(stopped.dwCurrentState), StateName(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(
      files_.WaitForRunResult(),
      (std::vector<std::string>{"mode service", "start", "stop", "run ok"}));
}

TEST_F(ServiceHostTest, AnswersInterrogateAndIgnoresOtherControls) {
  InstallProbe();
  StartProbe();
  ExpectState(SERVICE_RUNNING);

  SERVICE_STATUS status = {};
  ASSERT_TRUE(
      ::ControlService(service_.get(), SERVICE_CONTROL_INTERROGATE, &status))
      << Describe("ControlService(INTERROGATE)");
  EXPECT_EQ(StateName(status.dwCurrentState), StateName(SERVICE_RUNNING));
  EXPECT_EQ(status.dwControlsAccepted, kAcceptedWhileRunning);

  // Pause is not among the accepted controls, so the manager refuses it.
  EXPECT_FALSE(
      ::ControlService(service_.get(), SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(::GetLastError(),
            static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  // A user-defined control always reaches the handler, which ignores it.
  constexpr DWORD kUserControl = 200;
  ::ControlService(service_.get(), kUserControl, &status);
  status = {};
  ASSERT_TRUE(
      ::ControlService(service_.get(), SERVICE_CONTROL_INTERROGATE, &status))
      << Describe("ControlService(INTERROGATE)");
  EXPECT_EQ(StateName(status.dwCurrentState), StateName(SERVICE_RUNNING));
  EXPECT_EQ(files_.LogLines(),
            (std::vector<std::string>{"mode service", "start"}));

  StopProbe();
  ExpectState(SERVICE_STOPPED);
  EXPECT_EQ(
      files_.WaitForRunResult(),
      (std::vector<std::string>{"mode service", "start", "stop", "run ok"}));
}

TEST_F(ServiceHostTest, NetStartAndNetStopDriveTheService) {
  InstallProbe();

  EXPECT_EQ(RunNet(L"start"), 0u);
  ExpectState(SERVICE_RUNNING);
  EXPECT_EQ(files_.LogLines(),
            (std::vector<std::string>{"mode service", "start"}));

  EXPECT_EQ(RunNet(L"stop"), 0u);
  SERVICE_STATUS_PROCESS stopped = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(StateName(stopped.dwCurrentState), StateName(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(
      files_.WaitForRunResult(),
      (std::vector<std::string>{"mode service", "start", "stop", "run ok"}));
}

TEST(ServiceHostDetectionTest, OrdinaryProcessIsNotStartedByServiceManager) {
  EXPECT_FALSE(StartedByServiceManager());
}

// A parent named services.exe that is not the service manager: the probe
// takes it for one and tries the dispatcher, which finds no service
// controller (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), and then runs in
// the console as a console start would. A Windows container's services run
// outside session 0, so the parent's name, not its session, is what counts.
TEST(ServiceHostFallbackTest, DispatcherWithoutControllerFallsBackToConsole) {
  ProbeFiles files;
  const std::wstring services = files.Path(L"services.exe");
  ASSERT_TRUE(::CopyFileW(FullPath(Widen(ZV_SPAWNER_EXE)).c_str(),
                          services.c_str(), FALSE))
      << Describe("CopyFile");
  std::wstring probe =
      ProbeCommandLine(UniqueName(L"ZorvaneFallbackProbe"),
                       {L"--interrupt-after-start"}, files.log());
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZV_SPAWN_COMMAND", probe.c_str()));
  std::wstring command = Quote(services);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                                  FALSE, 0, nullptr, nullptr, &startup, &info);
  ::SetEnvironmentVariableW(L"ZV_SPAWN_COMMAND", nullptr);
  ASSERT_TRUE(started) << Describe("CreateProcess");
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);

  DWORD waited = ::WaitForSingleObject(process.get(), 60 * 1000);
  if (waited != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    FAIL() << "the probe is still running; log so far: "
           << testing::PrintToString(files.LogLines());
  }
  DWORD exit_code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(files.LogLines(), (std::vector<std::string>{"mode service", "start",
                                                        "stop", "run ok"}));
  ::DeleteFileW(services.c_str());
}

// Console runs: the probe gets a console of its own, so that its Ctrl+C
// reaches no other process.
struct ConsoleCase {
  const char* name;
  std::vector<std::wstring> options;
  DWORD exit_code;
  std::vector<std::string> log;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

const ConsoleCase kConsoleCases[] = {
    {"InterruptStopsTheRun",
     {L"--interrupt-after-start"},
     0,
     {"mode console", "start", "stop", "run ok"}},
    {"StartFailureEndsTheRunAtOnce",
     {L"--fail-start"},
     1,
     {"mode console", "start", "run failed: probe start failed"}},
    {"StopFailureIsReturned",
     {L"--interrupt-after-start", L"--fail-stop"},
     1,
     {"mode console", "start", "stop", "run failed: probe stop failed"}},
};

class ServiceHostConsoleTest : public testing::TestWithParam<ConsoleCase> {
 protected:
  ProbeFiles files_;
};

TEST_P(ServiceHostConsoleTest, RunsUntilInterrupted) {
  const ConsoleCase& c = GetParam();
  std::wstring command = ProbeCommandLine(UniqueName(L"ZorvaneConsoleProbe"),
                                          c.options, files_.log());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                               CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                               &info))
      << Describe("CreateProcess");
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);

  DWORD waited = ::WaitForSingleObject(
      process.get(),
      static_cast<DWORD>(std::chrono::milliseconds(kWaitLimit).count()));
  if (waited != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    FAIL() << "the probe is still running; log so far: "
           << testing::PrintToString(files_.LogLines());
  }
  DWORD exit_code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &exit_code));
  EXPECT_EQ(exit_code, c.exit_code);
  EXPECT_EQ(files_.LogLines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ServiceHostConsoleTest,
                         testing::ValuesIn(kConsoleCases),
                         [](const testing::TestParamInfo<ConsoleCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zorvane
