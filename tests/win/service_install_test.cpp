// Installing and uninstalling the real Core under the service control
// manager (the Wine prefix is private, so the real service name is used),
// read back through the SCM and registry APIs; and the recovery check at
// start against a stand-in for `sc` taken as the system's own, since Wine's
// `sc qfailure` fails.

#include "core/service/service_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/service/recovery_config.h"
#include "platform/win/failure_actions.h"
#include "platform/win/scoped_sc_handle.h"
#include "platform/win/win_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_lines.h"
#include "tests/support/wait_until.h"
#include "tests/support/scoped_env.h"
#include "platform/file.h"
#include "platform/process_table.h"

namespace zorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs the Core's install, uninstall and service modes as a separate program and checks the
// outcome by its exit code, its output and what the service manager and registry then hold. The
// recovery check at start and the query of failure actions are instead called directly in the test
// process. All the tests share one service name and one event log key on the machine, so each
// clears both before it begins, through the fixture, RegisteredService or a direct call. They must
// therefore not run side by side. Calls to `sc` land in a double that logs its arguments, and that
// log is compared whole with the calls expected.
constexpr wchar_t kServiceName[] = L"ZorvaneCore";
constexpr wchar_t kEventLogKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZorvaneCore";
// The exact argument line the double must log when the policy is written. The blank after each `=`
// belongs to the syntax of `sc`, so a change in spacing fails the comparison.
constexpr char kRecoveryCall[] =
    "failure ZorvaneCore reset= 86400 actions= "
    "restart/5000/restart/5000/restart/30000";

// The first call returns the length with the terminating null, the second the length without it.
// The final resize drops that null, which would otherwise stay in the string and make it unequal
// to the same path read from the registry.
std::wstring FullPath(const std::wstring& path) {
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return full;
}

// Removes what an install leaves, whatever state a test ended in.
void RemoveServiceIfPresent() {
  // Results are ignored throughout, since a service that is absent or already stopped is a normal
  // case here. The stop comes before the delete because a deleted service stays in the manager's
  // database while it still runs or a handle to it is open.
  ScopedScHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.valid()) {
    ScopedScHandle service(
        ::OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (service.valid()) {
      SERVICE_STATUS status{};
      ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
      ::DeleteService(service.get());
    }
  }
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventLogKey);
}

struct InstalledConfig {
  DWORD service_type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::wstring binary_path;
  std::wstring display_name;
  std::wstring description;
  // Empty means that the system could not give the value, which is different from a value of
  // false. The install test checks it only when it is set.
  std::optional<bool> failure_actions_on_non_crash;
  // Left empty when the query fails. The install test compares it with 30000 outright, so an empty
  // value fails there.
  std::optional<DWORD> preshutdown_timeout_ms;
};

// Returns nothing when the service cannot be opened or its main configuration cannot be read. The
// description, preshutdown time and failure flag are optional extras: failing to read one leaves
// its field at the default and the rest is still returned.
std::optional<InstalledConfig> ReadInstalledConfig() {
  ScopedScHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScopedScHandle service(
      ::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_CONFIG));
  if (!service.valid()) return std::nullopt;
  DWORD needed = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  // The call before this one passes no buffer and is meant to fail: it only fills `needed` with
  // the bytes for the structure and the strings stored behind it.
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service.get(), config, needed, &needed)) {
    return std::nullopt;
  }
  InstalledConfig result;
  result.service_type = config->dwServiceType;
  result.start_type = config->dwStartType;
  result.error_control = config->dwErrorControl;
  // The pointers in `config` lead into `buffer`, which goes away on return, so the strings are
  // copied into the result here.
  result.binary_path = config->lpBinaryPathName;
  result.display_name = config->lpDisplayName;

  ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0,
                         &needed);
  std::vector<BYTE> description(needed);
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION,
                             description.data(), needed, &needed)) {
    auto* info = reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data());
    // The query succeeds with a null pointer when a service has no description, and a wstring must
    // not be assigned from null.
    if (info->lpDescription != nullptr)
      result.description = info->lpDescription;
  }
  SERVICE_PRESHUTDOWN_INFO preshutdown{};
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO,
                             reinterpret_cast<BYTE*>(&preshutdown),
                             sizeof preshutdown, &needed)) {
    result.preshutdown_timeout_ms = preshutdown.dwPreshutdownTimeout;
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                             reinterpret_cast<BYTE*>(&flag), sizeof flag,
                             &needed)) {
    // Any error but an unknown level is recorded as a test failure, so an empty flag cannot hide a
    // query that went wrong for another reason.
    result.failure_actions_on_non_crash =
        flag.fFailureActionsOnNonCrashFailures != FALSE;
  } else if (::GetLastError() != ERROR_INVALID_LEVEL) {
    // Wine knows no such level; Windows has it since Vista.
    ADD_FAILURE() << "QueryServiceConfig2(failure actions flag): "
                  << ::GetLastError();
  }
  return result;
}

// False means that the service could not be opened, whatever the reason, so the tests rely on
// having the right to query it.
bool ServiceExists() {
  ScopedScHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScopedScHandle service(
      ::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
  return service.valid();
}

bool EventLogKeyExists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

std::optional<DWORD> ReadDword(const wchar_t* value) {
  DWORD data = 0;
  DWORD size = sizeof data;
  DWORD type = 0;
  // The type filter makes the read fail for a value of another type, so a number stored as text
  // comes back as nothing and not as a wrong number.
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kEventLogKey, value, RRF_RT_REG_DWORD,
                     &type, &data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return data;
}

// The value as stored, without expanding %SystemRoot%.
std::optional<std::wstring> ReadExpandString(const wchar_t* value) {
  // `size` counts bytes, not characters. A value that does not fit in 512 characters with its null
  // makes the read fail, and the caller gets nothing rather than a cut path.
  wchar_t data[512] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kEventLogKey, value,
                     RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, data,
                     &size) != ERROR_SUCCESS ||
      type != REG_EXPAND_SZ) {
    return std::nullopt;
  }
  return std::wstring(data);
}

class ServiceInstallWinTest : public ::testing::Test {
 protected:
  // Cleans up first, because a run that was killed may have left the service behind and the
  // install would then fail with "already exists".
  ServiceInstallWinTest()
      : tools_(dir_.Path("tools")),
        // A blank in the path, which the command line must quote.
        install_dir_(dir_.Path("Zorvane Core")),
        sc_log_(dir_.Path("sc.log")) {
    RemoveServiceIfPresent();
    std::filesystem::create_directories(tools_);
    std::filesystem::create_directories(install_dir_);
    InstallProgram(ZV_SC_DOUBLE_EXE, tools_, "sc.exe");
    core_ = InstallProgram(ZV_CORE_EXE, install_dir_, "zorvane-core.exe");
  }
  // This body runs before the members are destroyed, so the service is stopped and deleted while
  // the directory with its program still exists.
  ~ServiceInstallWinTest() override { RemoveServiceIfPresent(); }

  // Runs the Core to its end in the given mode. The caller's variables reach only that child
  // process, and the double inherits them when the Core starts it.
  RunResult runCore(const std::string& mode,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    // Makes the Core take its system tools from the directory where the double is installed as
    // sc.exe, so the real `sc` is not run.
    env.emplace_back(kSystemToolsDirEnv, tools_);
    env.emplace_back("ZV_SC_DOUBLE_LOG", sc_log_);
    return RunProgram(core_, {"-m", mode}, std::move(env));
  }

  // The double creates the log when first called, so no file means no calls and gives an empty
  // list instead of a failed read.
  std::vector<std::string> scCalls() const {
    return dir_.Exists("sc.log") ? SplitLines(dir_.ReadFile("sc.log"))
                                 : std::vector<std::string>{};
  }

  // Must stay declared before the paths below, which are initialised from it in declaration order.
  ScratchDir dir_;
  const std::string tools_;
  const std::string install_dir_;
  const std::string sc_log_;
  std::string core_;
};

TEST_F(ServiceInstallWinTest, InstallRegistersTheServiceAndItsEventSource) {
  RunResult run = runCore("install");

  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "Service installed successfully\n");
  std::optional<InstalledConfig> config = ReadInstalledConfig();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(Narrow(config->display_name), "Zorvane Command Core");
  EXPECT_EQ(Narrow(config->description),
            "Zorvane Command Supervisor Service - Process management and "
            "zero-downtime updates");
  EXPECT_EQ(config->service_type,
            static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->error_control, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  // Only the program path is quoted, not the arguments. For a Core in C:\x\Zorvane Core the
  // expected text is "C:\x\Zorvane Core\zorvane-core.exe" -m svc; without the quotes Windows would
  // try to split the path at the blank.
  EXPECT_EQ(Narrow(config->binary_path),
            "\"" + Narrow(FullPath(Widen(core_))) + "\" -m svc");

  // Failure actions follow a failed start too, not only a crash. Wine can
  // neither set nor read this; Windows does both.
  if (config->failure_actions_on_non_crash.has_value()) {
    EXPECT_TRUE(*config->failure_actions_on_non_crash);
  }

  // The stop at shutdown has the time its budget needs.
  EXPECT_EQ(config->preshutdown_timeout_ms, std::optional<DWORD>(30000));

  EXPECT_EQ(ReadDword(L"CustomSource"), std::optional<DWORD>(1));
  // 7 is the sum of the Windows event types error (1), warning (2) and information (4).
  EXPECT_EQ(ReadDword(L"TypesSupported"), std::optional<DWORD>(7));
  // The texts of the events are the Core's own message table.
  EXPECT_EQ(ReadExpandString(L"EventMessageFile"),
            std::optional<std::wstring>(FullPath(Widen(core_))));
  // The match is on the whole list: install writes the policy exactly once and does not query it
  // first.
  EXPECT_THAT(scCalls(), ElementsAre(kRecoveryCall));
}

TEST_F(ServiceInstallWinTest, SecondInstallFailsAndKeepsTheFirst) {
  ASSERT_EQ(runCore("install").exit_code, 0);

  RunResult again = runCore("install");

  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out,
            "Install error: failed to install service: service ZorvaneCore "
            "already exists\n");
  // The refused install must not undo anything that the first one registered, neither the service
  // nor its event source.
  EXPECT_TRUE(ServiceExists());
  EXPECT_TRUE(EventLogKeyExists());
}

TEST_F(ServiceInstallWinTest, RecoveryPolicyFailureOnlyWarns) {
  // The variable makes the double fail the `failure` call with status 2. The install must still
  // end with 0 and print the command to run by hand.
  RunResult run = runCore("install", {{"ZV_SC_DOUBLE_FAIL_CONFIG", "1"}});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "Warning: Failed to configure SCM recovery actions: exit status 2\n"
            "Run manually: sc failure ZorvaneCore reset= 86400 actions= "
            "restart/5000/restart/5000/restart/30000\n"
            "Service installed successfully\n");
  EXPECT_TRUE(ServiceExists());
}

TEST_F(ServiceInstallWinTest, UninstallRemovesServiceAndEventSourceOnce) {
  ASSERT_EQ(runCore("install").exit_code, 0);

  RunResult run = runCore("uninstall");

  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "Service uninstalled successfully\n");
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(EventLogKeyExists());

  // With the service gone, a further uninstall is an error with exit code 1, not a silent success.
  RunResult again = runCore("uninstall");

  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out,
            "Uninstall error: failed to uninstall service: service "
            "ZorvaneCore is not installed\n");
}

// A bare registration of the service, enough for its settings to be read
// and changed; removed again with whatever a test left.
class RegisteredService {
 public:
  RegisteredService() {
    RemoveServiceIfPresent();
    // Both handles close when the constructor ends. A handle kept open here would hold back the
    // deletion in the destructor and leave the name taken for the next test.
    ScopedScHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Demand start keeps the system from launching it by itself: the tests that use this class
    // need the entry, not a running process.
    ScopedScHandle service(::CreateServiceW(
        manager.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
        Widen(ZV_CORE_EXE).c_str(), nullptr, nullptr, nullptr, nullptr,
        nullptr));
    // A constructor cannot use ASSERT, which returns a value-less `return` from the function, so a
    // failed creation is recorded and the test goes on to fail at its own checks.
    EXPECT_TRUE(service.valid()) << "CreateService: " << ::GetLastError();
  }
  ~RegisteredService() { RemoveServiceIfPresent(); }
  RegisteredService(const RegisteredService&) = delete;
  RegisteredService& operator=(const RegisteredService&) = delete;
};

// Failure actions set through the API are read back through it in words of
// their own, whatever the system's language; where the system cannot give
// them back (Wine) the query says so and the caller turns to `sc`.
TEST(FailureActionsQueryTest, ReadsBackWhatWasSet) {
  RegisteredService registered;
  {
    ScopedScHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    // Setting a restart action needs the right to start the service as well as the right to change
    // its configuration; full access covers both.
    ScopedScHandle service(
        ::OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service.valid());
    // The three entries differ so that order, kind and delay all show in the report:
    // {SC_ACTION_RESTART, 5000} becomes restart/5000 and {SC_ACTION_NONE, 0} becomes none/0.
    SC_ACTION actions[] = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 0}, {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW config{};
    config.dwResetPeriod = 3600;
    config.cActions = 3;
    config.lpsaActions = actions;
    ASSERT_TRUE(::ChangeServiceConfig2W(
        service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &config));
  }

  Result<std::string> report = QueryFailureActionsReport("ZorvaneCore");

  // Only ERROR_INVALID_LEVEL is accepted as a reason for having no report; another error fails the
  // test.
  if (!report.ok()) {
    EXPECT_EQ(report.error().system_code(), ERROR_INVALID_LEVEL)
        << report.error().message();
    return;
  }
  // `failed_starts=no` is expected because the test sets the actions but not the separate flag for
  // failures without a crash, which is off for a new service.
  EXPECT_EQ(*report,
            "reset=3600\nactions=restart/5000/restart/0/none/0\n"
            "failed_starts=no\n");
}

TEST(FailureActionsQueryTest, FailsForAServiceThatIsNotRegistered) {
  RemoveServiceIfPresent();

  Result<std::string> report = QueryFailureActionsReport("ZorvaneCore");

  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().system_code(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// The recovery check at start, in this process, against a bare registration
// of the service, with the stand-in for `sc` answering `sc qfailure` with
// the report the case names (Wine's service manager cannot give the failure
// actions back).
struct EnsureCase {
  const char* name;
  const char* report;  // for ZV_SC_DOUBLE_REPORT
  // Every call to `sc` in order. A lone query means that the check left the configuration as it
  // was.
  std::vector<std::string> sc_calls;
  std::vector<std::string> messages;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the structure.
void PrintTo(const EnsureCase& c, std::ostream* os) { *os << c.name; }

class EnsureSCMRecoveryConfigTest
    : public ::testing::TestWithParam<EnsureCase> {};

TEST_P(EnsureSCMRecoveryConfigTest, QueriesThroughScAndRepairs) {
  const EnsureCase& c = GetParam();
  ScratchDir dir;
  const std::string tools = dir.Path("tools");
  std::filesystem::create_directories(tools);
  InstallProgram(ZV_SC_DOUBLE_EXE, tools, "sc.exe");
  // The check runs in this process, so its variables are set here and not passed to a child; each
  // ScopedEnv lasts until the test ends.
  ScopedEnv system_tools(kSystemToolsDirEnv, tools);
  ScopedEnv log_file("ZV_SC_DOUBLE_LOG", dir.Path("sc.log"));
  ScopedEnv report("ZV_SC_DOUBLE_REPORT", std::string(c.report));
  // Given no value, so that a setting inherited from outside does not make the repair fail.
  ScopedEnv fail_config("ZV_SC_DOUBLE_FAIL_CONFIG", std::nullopt);
  RegisteredService registered;
  LogCapture log;

  EnsureSCMRecoveryConfig(log.logger());

  EXPECT_THAT(log.Messages(), ElementsAreArray(c.messages));
  // The log is read without testing that it exists, since every case in the table expects at least
  // the query.
  EXPECT_THAT(SplitLines(dir.ReadFile("sc.log")), ElementsAreArray(c.sc_calls));
}

const std::string kQuery = "qfailure ZorvaneCore";
const std::string kRepairing =
    "info: [CORE] Repairing SCM recovery configuration...";
const std::string kRepaired =
    "info: [CORE] SCM recovery config repaired: "
    "restart/5000/restart/5000/restart/30000";

// A query that works but shows no restart, or a delay of 0, leads to a repair. A service with no
// failure actions at all counts as verified and is left alone. When the query itself fails, the
// policy is written anyway, and the message then says "applied" rather than "repaired".
INSTANTIATE_TEST_SUITE_P(
    Table, EnsureSCMRecoveryConfigTest,
    ::testing::Values(
        EnsureCase{"InOrder",
                   "in-order",
                   {kQuery},
                   {"debug: [CORE] SCM recovery config verified OK"}},
        EnsureCase{"WithoutRestart",
                   "no-restart",
                   {kQuery, kRecoveryCall},
                   {"warning: [CORE] SCM recovery not configured for restart",
                    kRepairing, kRepaired}},
        EnsureCase{"ZeroDelay",
                   "zero-delay",
                   {kQuery, kRecoveryCall},
                   {"warning: [CORE] SCM recovery delay is 0ms, needs repair",
                    kRepairing, kRepaired}},
        EnsureCase{"WithoutFailureActions",
                   "no-failure-actions",
                   {kQuery},
                   {"debug: [CORE] SCM recovery config verified OK"}},
        EnsureCase{"QueryFails",
                   "fail",
                   {kQuery, kRecoveryCall},
                   {"warning: [CORE] Failed to query SCM failure config: "
                    "exit status 1",
                    "info: [CORE] SCM recovery config applied"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane

namespace zorvane {
namespace {

// Installed, the Core runs as a real service: started and stopped by the
// service manager through `net`, logging to core.log beside it.
TEST_F(ServiceInstallWinTest, RunsAsARealServiceUnderTheServiceManager) {
  ASSERT_EQ(runCore("install").exit_code, 0);
  auto net = FindInPath("net");
  ASSERT_TRUE(net.ok()) << net.error().message();
  std::string log_path = install_dir_ + "\\core.log";
  // Reads the file afresh on each call, as the service keeps writing to it, and gives an empty
  // string until the file exists, so it can be polled from the start.
  auto log = [&] {
    return std::filesystem::exists(log_path) ? ReadWholeFile(log_path).value()
                                             : std::string();
  };

  RunResult start = RunProgram(*net, {"start", "ZorvaneCore"});
  EXPECT_EQ(start.exit_code, 0) << start.out << start.err;
  // The log is written by another process, so the line may appear only after `net` has returned;
  // hence the polling.
  ASSERT_TRUE(WaitUntil([&] {
    return log().find("[CORE] Service started successfully") !=
           std::string::npos;
  })) << log();
  EXPECT_NE(log().find("[CORE] Starting as Windows Service"),
            std::string::npos);

  RunResult stop = RunProgram(*net, {"stop", "ZorvaneCore"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  ASSERT_TRUE(WaitUntil([&] {
    // The closing quote is part of the search, so the message must end after "stopped"; a longer
    // message that begins the same way does not count.
    return log().find("[CORE] Service stopped\"") != std::string::npos;
  })) << log();
  EXPECT_NE(log().find("[CORE] Supervisor stopped"), std::string::npos);
}

}  // namespace
}  // namespace zorvane
