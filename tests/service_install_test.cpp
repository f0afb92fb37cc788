// The portable side of installing the service: the judgement of the service
// manager's restart policy, the repair and its log lines, and what install
// and uninstall print, with a fake installer in place of the OS.

#include "core/service/service_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

#include "core/service/recovery_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What `sc qfailure ZorvaneCore` prints on Windows, for each state of the
// failure actions.
constexpr char kScInOrder[] =
    "[SC] QueryServiceConfig2 SUCCESS\r\n"
    "\r\n"
    "SERVICE_NAME: ZorvaneCore\r\n"
    "        RESET_PERIOD (in seconds)    : 86400\r\n"
    "        REBOOT_MESSAGE               : \r\n"
    "        COMMAND_LINE                 : \r\n"
    "        FAILURE_ACTIONS              : RESTART "
    "-- Delay = 5000 milliseconds.\r\n"
    "                                       RESTART "
    "-- Delay = 5000 milliseconds.\r\n"
    "                                       RESTART "
    "-- Delay = 30000 milliseconds.\r\n";
// This report has no FAILURE_ACTIONS section, and the word RESTART occurs nowhere in it, which is
// what makes it kNoRestart. kScWithoutHeader below lacks the section too, but it does contain
// RESTART and is expected to count as in order.
constexpr char kScNoActions[] =
    "[SC] QueryServiceConfig2 SUCCESS\r\n"
    "\r\n"
    "SERVICE_NAME: ZorvaneCore\r\n"
    "        RESET_PERIOD (in seconds)    : 0\r\n"
    "        REBOOT_MESSAGE               : \r\n"
    "        COMMAND_LINE                 : \r\n";
// A single restart action that would fire at once. The reset period is the same as in the report
// that is in order, so the delay of 0 alone decides the verdict.
constexpr char kScZeroDelay[] =
    "[SC] QueryServiceConfig2 SUCCESS\r\n"
    "\r\n"
    "SERVICE_NAME: ZorvaneCore\r\n"
    "        RESET_PERIOD (in seconds)    : 86400\r\n"
    "        FAILURE_ACTIONS              : RESTART -- Delay = 0 "
    "milliseconds.\r\n";
// Only the second action is immediate.
constexpr char kScLaterZeroDelay[] =
    "SERVICE_NAME: ZorvaneCore\r\n"
    "        FAILURE_ACTIONS              : "
    "RESTART -- Delay = 5000 milliseconds.\r\n"
    "                                       "
    "RESTART -- Delay = 0 milliseconds.\r\n";
// The delay of 5000 is acceptable here, so the row using this text shows that the action type is
// judged: starting a program does not bring the service back.
constexpr char kScRunCommand[] =
    "SERVICE_NAME: ZorvaneCore\r\n"
    "        FAILURE_ACTIONS              : RUN "
    "PROCESS -- Delay = 5000 milliseconds.\r\n";
// A report without the section names is not judged further.
constexpr char kScWithoutHeader[] = "RESTART -- Delay = 0 milliseconds.\r\n";
// The section name is there but not the colon after it. The table expects kInOrder despite the
// delay of 0, so a report in a slightly different layout leads to no repair.
constexpr char kScWithoutColon[] =
    "FAILURE_ACTIONS RESTART -- Delay = 0 milliseconds.\r\n";

// One row of the verdict table: a report text in the given format, and the verdict it must
// produce.
struct JudgeCase {
  // Used as the suffix of the generated test's name, so it must be unique within the table and
  // made of characters googletest accepts there, which rules out spaces and dashes.
  const char* name;
  RecoveryReportFormat format;
  std::string text;
  RecoveryVerdict verdict;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of JudgeCase. Without it a failing row would be shown as a dump of the struct's raw bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class JudgeRecoveryReportTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeRecoveryReportTest, GivesTheVerdict) {
  const JudgeCase& c = GetParam();
  // The braces build a report from the format and the text, the same pair that FakeInstaller hands
  // out from QueryRecoverySettings.
  EXPECT_EQ(JudgeRecoveryReport({c.format, c.text}), c.verdict);
}

// Short names for the three report formats, used by both tables to keep the rows readable.
constexpr auto kSc = RecoveryReportFormat::kScQfailure;
constexpr auto kSystemd = RecoveryReportFormat::kSystemdShow;
constexpr auto kApi = RecoveryReportFormat::kFailureActions;
// The rows pair near misses. Delays are read as numbers: restart/10 and 0.5s are in order though
// one ends and the other starts with a 0. One immediate restart is enough for kZeroDelay, even
// after a first delay of 5000. LoadState=not-found outweighs the policy lines whether it comes
// first or last, while a masked unit is still judged by its policy. In the API format an empty
// actions= line means no restart, but a report with no actions line at all counts as in order. The
// lambda at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, JudgeRecoveryReportTest,
    ::testing::Values(
        JudgeCase{"ScInOrder", kSc, kScInOrder, RecoveryVerdict::kInOrder},
        JudgeCase{"ScNoActions", kSc, kScNoActions,
                  RecoveryVerdict::kNoRestart},
        JudgeCase{"ScEmpty", kSc, "", RecoveryVerdict::kNoRestart},
        JudgeCase{"ScRunCommand", kSc, kScRunCommand,
                  RecoveryVerdict::kNoRestart},
        JudgeCase{"ScLowerCase", kSc, "FAILURE_ACTIONS : restart -- Delay = 0",
                  RecoveryVerdict::kNoRestart},
        JudgeCase{"ScZeroDelay", kSc, kScZeroDelay,
                  RecoveryVerdict::kZeroDelay},
        JudgeCase{"ScLaterZeroDelay", kSc, kScLaterZeroDelay,
                  RecoveryVerdict::kZeroDelay},
        JudgeCase{"ScWithoutHeader", kSc, kScWithoutHeader,
                  RecoveryVerdict::kInOrder},
        JudgeCase{"ScWithoutColon", kSc, kScWithoutColon,
                  RecoveryVerdict::kInOrder},
        JudgeCase{"SystemdInOrder", kSystemd,
                  "Restart=on-failure\nRestartUSec=5s\n",
                  RecoveryVerdict::kInOrder},
        JudgeCase{"SystemdAlways", kSystemd,
                  "Restart=always\nRestartUSec=100ms\n",
                  RecoveryVerdict::kInOrder},
        JudgeCase{"SystemdNoRestart", kSystemd, "Restart=no\nRestartUSec=5s\n",
                  RecoveryVerdict::kNoRestart},
        JudgeCase{"SystemdNoRestartLine", kSystemd, "RestartUSec=5s\n",
                  RecoveryVerdict::kNoRestart},
        JudgeCase{"SystemdZeroDelay", kSystemd,
                  "Restart=on-failure\nRestartUSec=0\n",
                  RecoveryVerdict::kZeroDelay},
        JudgeCase{"SystemdZeroDelayFirst", kSystemd,
                  "RestartUSec=0\r\nRestart=on-abnormal\r\n",
                  RecoveryVerdict::kZeroDelay},
        JudgeCase{"SystemdShortDelay", kSystemd,
                  "Restart=on-failure\nRestartUSec=0.5s\n",
                  RecoveryVerdict::kInOrder},
        // A property is a whole line's key, not any text that ends in it.
        JudgeCase{"SystemdOtherKey", kSystemd,
                  "Restart=on-failure\nXRestartUSec=0\n",
                  RecoveryVerdict::kInOrder},
        // systemd answers for a unit it does not know with its defaults,
        // Restart=no among them: not a policy to repair.
        JudgeCase{"SystemdNotFound", kSystemd,
                  "LoadState=not-found\nRestart=no\nRestartUSec=100ms\n",
                  RecoveryVerdict::kNotInstalled},
        JudgeCase{"SystemdNotFoundLast", kSystemd,
                  "Restart=no\nRestartUSec=100ms\nLoadState=not-found\n",
                  RecoveryVerdict::kNotInstalled},
        JudgeCase{"SystemdLoadedNoRestart", kSystemd,
                  "LoadState=loaded\nRestart=no\nRestartUSec=100ms\n",
                  RecoveryVerdict::kNoRestart},
        JudgeCase{"SystemdMaskedInOrder", kSystemd,
                  "LoadState=masked\nRestart=on-failure\nRestartUSec=5s\n",
                  RecoveryVerdict::kInOrder},
        JudgeCase{"ApiInOrder", kApi,
                  "reset=86400\nactions=restart/5000/restart/5000/restart/"
                  "30000\nfailed_starts=yes\n",
                  RecoveryVerdict::kInOrder},
        // A system that cannot tell is not repaired on a guess.
        JudgeCase{"ApiFlagUnknown", kApi,
                  "reset=86400\nactions=restart/1000\nfailed_starts=unknown\n",
                  RecoveryVerdict::kInOrder},
        JudgeCase{"ApiNoActions", kApi,
                  "reset=0\nactions=\nfailed_starts=yes\n",
                  RecoveryVerdict::kNoRestart},
        JudgeCase{"ApiRunAndReboot", kApi,
                  "actions=run/5000/reboot/60000\nfailed_starts=yes\n",
                  RecoveryVerdict::kNoRestart},
        // A delay of 0 is a number, not a type: "run/0" restarts nothing.
        JudgeCase{"ApiRunWithoutDelay", kApi, "actions=run/0\n",
                  RecoveryVerdict::kNoRestart},
        JudgeCase{"ApiLaterZeroDelay", kApi,
                  "actions=restart/5000/restart/0\nfailed_starts=yes\n",
                  RecoveryVerdict::kZeroDelay},
        JudgeCase{"ApiDelayOfTen", kApi, "actions=restart/10\n",
                  RecoveryVerdict::kInOrder},
        JudgeCase{"ApiCrashesOnly", kApi,
                  "reset=86400\r\nactions=restart/5000\r\nfailed_starts=no\r\n",
                  RecoveryVerdict::kFailedStartsNotCovered},
        // No restart at all is the graver fault and the one reported.
        JudgeCase{"ApiNoRestartCrashesOnly", kApi,
                  "actions=none/0\nfailed_starts=no\n",
                  RecoveryVerdict::kNoRestart},
        JudgeCase{"ApiUnreadable", kApi, "failed_starts=no\n",
                  RecoveryVerdict::kInOrder}),
    [](const auto& info) { return std::string(info.param.name); });

// An installer whose answers each test sets, recording its calls in order.
class FakeInstaller final : public ServiceInstaller {
 public:
  // The call is recorded before the result is returned, so a failed attempt shows up in calls as
  // well. The other overrides work the same way.
  Error Install(const ServiceConfig& config,
                const std::string& executable) override {
    calls.push_back("Install " + config.name + " " + executable);
    // Kept even when install_error is set: a value here proves that Install was called, not that
    // it succeeded.
    installed = config;
    return install_error;
  }
  Error ConfigureRecoveryActions(const std::string& name) override {
    calls.push_back("ConfigureRecoveryActions " + name);
    return configure_error;
  }
  // Returns nothing, so the code under test gets no stop failure to react to and simply goes on to
  // the removal.
  void StopAndWait(const std::string& name) override {
    calls.push_back("StopAndWait " + name);
  }
  Error Uninstall(const std::string& name) override {
    calls.push_back("Uninstall " + name);
    return uninstall_error;
  }
  Result<RecoveryReport> QueryRecoverySettings(
      const std::string& name) override {
    calls.push_back("QueryRecoverySettings " + name);
    // A set query_error takes precedence over the report, so a test that sets it need not clear
    // the report text.
    if (query_error) return query_error;
    return RecoveryReport{format, report};
  }
  // Recorded under a different name from ConfigureRecoveryActions, which lets a test tell the
  // repair of a bad policy from the blind setup that follows a failed query.
  Error RepairRecoverySettings(const std::string& name) override {
    calls.push_back("RepairRecoverySettings " + name);
    return repair_error;
  }

  // A single list for all calls, to which the ServiceInstallTest fixture also adds its pauses.
  // That makes the order between installer calls and pauses checkable.
  std::vector<std::string> calls;
  std::optional<ServiceConfig> installed;
  // A default-constructed Error stands for success, so an untouched fake succeeds at everything
  // and a test sets only the failure it is about.
  Error install_error, configure_error, uninstall_error, query_error,
      repair_error;
  std::string report;
  RecoveryReportFormat format = RecoveryReportFormat::kScQfailure;
};

const Error kBoom = Error::Msg("exit status 1");

// One row for EnsureRecoveryConfig: what the installer answers, then the calls and log lines that
// must follow. An empty {} in an Error column means that the step succeeds.
struct EnsureCase {
  const char* name;
  RecoveryReportFormat format;
  std::string report;
  Error query_error;
  Error configure_error;
  Error repair_error;
  // Empty where the policy must be left alone. The query itself is not listed, because the test
  // puts it in front of each row's calls.
  std::vector<std::string> calls;     // after the query
  std::vector<std::string> messages;  // all of them, in order
};

void PrintTo(const EnsureCase& c, std::ostream* os) { *os << c.name; }

class EnsureRecoveryConfigTest : public ::testing::TestWithParam<EnsureCase> {};

// Loads the row's answers into the fake, runs the check once and compares both traces: what was
// asked of the installer and what was logged.
TEST_P(EnsureRecoveryConfigTest, ChecksAndRepairs) {
  const EnsureCase& c = GetParam();
  FakeInstaller installer;
  installer.format = c.format;
  installer.report = c.report;
  installer.query_error = c.query_error;
  installer.configure_error = c.configure_error;
  installer.repair_error = c.repair_error;
  LogCapture log;

  EnsureRecoveryConfig(log.logger(), installer, "ZorvaneCore");

  // The query is expected exactly once and first, whatever the row. For the row NoRestart the full
  // list is therefore the query followed by RepairRecoverySettings.
  std::vector<std::string> calls = {"QueryRecoverySettings ZorvaneCore"};
  calls.insert(calls.end(), c.calls.begin(), c.calls.end());
  // The match is exact in length and order, so a repair too many or an additional log line fails
  // the row just as a missing one does.
  EXPECT_THAT(installer.calls, ElementsAreArray(calls));
  EXPECT_THAT(log.Messages(), ElementsAreArray(c.messages));
}

// The expected lines begin with the log level, so a message logged at the wrong level fails the
// test even if its text is right.
const std::string kRepairing =
    "info: [CORE] Repairing SCM recovery configuration...";
// Names the policy that was set, as pairs of action and delay in milliseconds: restart after 5
// seconds, again after 5, then after 30. These are the same delays as in kScInOrder.
const std::string kRepaired =
    "info: [CORE] SCM recovery config repaired: "
    "restart/5000/restart/5000/restart/30000";
const std::string kRepairFailed =
    "error: [CORE] Failed to repair SCM recovery: exit status 1";
// This is the log line, not the verdict of the same name, which the tables write as
// RecoveryVerdict::kNoRestart. The same goes for kZeroDelay below.
const std::string kNoRestart =
    "warning: [CORE] SCM recovery not configured for restart";
const std::string kZeroDelay =
    "warning: [CORE] SCM recovery delay is 0ms, needs repair";
const std::string kVerified = "debug: [CORE] SCM recovery config verified OK";
const std::string kRepairCall = "RepairRecoverySettings ZorvaneCore";

// The rows follow three paths. A policy in order, or a service that is not installed, gives one
// log line and no further call. A faulty policy gives a warning naming the fault, the repair call,
// and then a line with its outcome: RepairFails expects kZeroDelay, kRepairing and kRepairFailed.
// If the query itself fails there is no verdict to act on, so the policy is applied afresh through
// ConfigureRecoveryActions, and a failure of that is logged as an error with its own text, "exit
// status 2", beside the query's.
INSTANTIATE_TEST_SUITE_P(
    Table, EnsureRecoveryConfigTest,
    ::testing::Values(
        EnsureCase{"InOrder", kSc, kScInOrder, {}, {}, {}, {}, {kVerified}},
        EnsureCase{"NoRestart",
                   kSc,
                   kScNoActions,
                   {},
                   {},
                   {},
                   {kRepairCall},
                   {kNoRestart, kRepairing, kRepaired}},
        EnsureCase{"ZeroDelay",
                   kSc,
                   kScZeroDelay,
                   {},
                   {},
                   {},
                   {kRepairCall},
                   {kZeroDelay, kRepairing, kRepaired}},
        EnsureCase{"RepairFails",
                   kSc,
                   kScZeroDelay,
                   {},
                   {},
                   kBoom,
                   {kRepairCall},
                   {kZeroDelay, kRepairing, kRepairFailed}},
        EnsureCase{"WithoutHeader",
                   kSc,
                   kScWithoutHeader,
                   {},
                   {},
                   {},
                   {},
                   {kVerified}},
        EnsureCase{"CrashesOnly",
                   kApi,
                   "reset=86400\nactions=restart/5000\nfailed_starts=no\n",
                   {},
                   {},
                   {},
                   {kRepairCall},
                   {"warning: [CORE] SCM recovery does not cover failed "
                    "starts, needs repair",
                    kRepairing, kRepaired}},
        EnsureCase{"SystemdNoRestart",
                   kSystemd,
                   "Restart=no\n",
                   {},
                   {},
                   {},
                   {kRepairCall},
                   {kNoRestart, kRepairing, kRepaired}},
        EnsureCase{"SystemdInOrder",
                   kSystemd,
                   "Restart=on-failure\nRestartUSec=5s\n",
                   {},
                   {},
                   {},
                   {},
                   {kVerified}},
        EnsureCase{"SystemdNotInstalled",
                   kSystemd,
                   "LoadState=not-found\nRestart=no\nRestartUSec=100ms\n",
                   {},
                   {},
                   {},
                   {},
                   {"info: [CORE] Service ZorvaneCore is not installed - "
                    "recovery settings not checked"}},
        EnsureCase{"QueryFails",
                   kSc,
                   "",
                   kBoom,
                   {},
                   {},
                   {"ConfigureRecoveryActions ZorvaneCore"},
                   {"warning: [CORE] Failed to query SCM failure config: "
                    "exit status 1",
                    "info: [CORE] SCM recovery config applied"}},
        EnsureCase{"QueryAndConfigureFail",
                   kSc,
                   "",
                   kBoom,
                   Error::Msg("exit status 2"),
                   {},
                   {"ConfigureRecoveryActions ZorvaneCore"},
                   {"warning: [CORE] Failed to query SCM failure config: "
                    "exit status 1",
                    "error: [CORE] Failed to configure SCM recovery: "
                    "exit status 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Install and uninstall against the fake, with their printed text and
// pauses kept.
class ServiceInstallTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so what one test records or sets does not reach
  // the next. The callbacks hold a pointer to the fixture and are valid only as long as it lives.
  ServiceInstallTest() {
    // The base directory and the folder callbacks keep their defaults here. The tests that are
    // about the folder check or the purge set the ones they need.
    env_.installer = &installer_;
    // executable_error_ is read when the callback runs, so a test can still set it after
    // construction. The return type is spelled out because the two return statements have
    // different types, which a lambda could not deduce.
    env_.executable_path = [this]() -> Result<std::string> {
      if (executable_error_) return executable_error_;
      return std::string("C:\\Program Files\\Zorvane\\zorvane-core.exe");
    };
    env_.out = [this](std::string_view text) { out_ += text; };
    // Notes the pause instead of sleeping, which keeps the tests fast. A wait of two seconds
    // appears as "pause 2000".
    env_.pause = [this](std::chrono::milliseconds d) {
      installer_.calls.push_back("pause " + std::to_string(d.count()));
    };
  }

  FakeInstaller installer_;
  ServiceInstallEnvironment env_;
  Error executable_error_;
  std::string out_;
};

TEST_F(ServiceInstallTest, InstallRegistersTheServiceAndItsRestartPolicy) {
  Error err = InstallServiceWith(env_);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the install
  // succeeded.
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out_, "Service installed successfully\n");
  // The path contains a space and is expected to reach the installer as it is, without quotes
  // added.
  EXPECT_THAT(installer_.calls,
              ElementsAre("Install ZorvaneCore C:\\Program Files\\Zorvane\\"
                          "zorvane-core.exe",
                          "ConfigureRecoveryActions ZorvaneCore"));
  // An ASSERT, because the lines below dereference the optional, and that is undefined behaviour
  // when it is empty.
  ASSERT_TRUE(installer_.installed.has_value());
  EXPECT_EQ(installer_.installed->display_name, "Zorvane Command Core");
  EXPECT_THAT(installer_.installed->arguments, ElementsAre("-m", "svc"));
}

// A service without its restart policy still counts as installed: the result is a success, and the
// warning is printed ahead of the success line. The spaces after "reset=" and "actions=" in the
// printed command are part of sc's syntax and must stay for it to work when pasted.
TEST_F(ServiceInstallTest, RestartPolicyFailureIsAWarningWithTheCommand) {
  installer_.configure_error = Error::Msg("exit status 5");

  Error err = InstallServiceWith(env_);

  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out_,
            "Warning: Failed to configure SCM recovery actions: exit status 5\n"
            "Run manually: sc failure ZorvaneCore reset= 86400 actions= "
            "restart/5000/restart/5000/restart/30000\n"
            "Service installed successfully\n");
}

TEST_F(ServiceInstallTest, InstallFailureIsWrappedAndStopsThere) {
  installer_.install_error = Error::Msg("service ZorvaneCore already exists",
                                        ErrorKind::kAlreadyExists);

  Error err = InstallServiceWith(env_);

  EXPECT_EQ(err.message(),
            "failed to install service: service ZorvaneCore already exists");
  // Wrapping puts a prefix before the message but must keep the kind, so that callers can still
  // tell an existing service from other failures.
  EXPECT_TRUE(err.Is(ErrorKind::kAlreadyExists));
  EXPECT_EQ(out_, "");
  // Exactly one element: the restart policy must not be touched after a failed install, since the
  // service of that name may be someone else's.
  EXPECT_THAT(installer_.calls, ElementsAre(::testing::StartsWith("Install ")));
}

// The path has to be known before the installer is called, so a failure here leaves no trace in
// calls.
TEST_F(ServiceInstallTest, UnknownExecutablePathInstallsNothing) {
  executable_error_ = Error::Msg("GetModuleFileName: denied");

  Error err = InstallServiceWith(env_);

  EXPECT_EQ(err.message(),
            "failed to install service: GetModuleFileName: denied");
  EXPECT_THAT(installer_.calls, IsEmpty());
}

// The order matters: the service is stopped first, then given 2000 milliseconds, and only then
// removed.
TEST_F(ServiceInstallTest, UninstallStopsPausesThenRemoves) {
  Error err = UninstallServiceWith(env_);

  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out_, "Service uninstalled successfully\n");
  EXPECT_THAT(installer_.calls,
              ElementsAre("StopAndWait ZorvaneCore", "pause 2000",
                          "Uninstall ZorvaneCore"));
}

TEST_F(ServiceInstallTest, UninstallFailureIsWrapped) {
  installer_.uninstall_error =
      Error::Msg("service ZorvaneCore is not installed", ErrorKind::kNotFound);

  Error err = UninstallServiceWith(env_);

  EXPECT_EQ(
      err.message(),
      "failed to uninstall service: service ZorvaneCore is not installed");
  // The success line may be printed only once the removal has worked.
  EXPECT_EQ(out_, "");
}

// The base directory is checked before anything is registered; the repair
// comes first when asked for, so that the check sees the folder repaired.
TEST_F(ServiceInstallTest, ChecksTheBaseDirectoryBeforeRegistering) {
  // The descriptor gives SYSTEM (SY) and the Administrators (BA) full access, and adds an
  // inherited entry for authenticated users (AU). That last entry is the one the expected error
  // names in brackets.
  constexpr char kOpen[] =
      "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)";
  // The P flag cuts off inheritance from the parent folder, and only the entries for SYSTEM and
  // the Administrators are left.
  constexpr char kProtected[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  struct Case {
    const char* name;
    std::string sddl;
    bool protect;
    bool long_paths;
    std::string base_dir;
    // Compared as a prefix, so a row may give just the beginning of a longer message.
    std::string error;  // empty: installed
  };
  // "D:\" is 3 characters and the name 250, which makes the 253 that the expected error reports.
  // The same path is accepted in the last row, where long paths are enabled.
  const std::string long_dir = "D:\\" + std::string(250, 'z');
  const Case cases[] = {
      {"a folder only the trusted may change", kProtected, false, false,
       "D:\\zorvane", ""},
      {"a folder users may change", kOpen, false, false, "D:\\zorvane",
       "failed to install service: the folder D:\\zorvane can be changed by "
       "others than SYSTEM and the Administrators (AU)"},
      {"the same folder, protected first", kOpen, true, false, "D:\\zorvane",
       ""},
      {"no descriptor to judge", "", false, false, "/opt/zorvane", ""},
      {"names too long for the system", kProtected, false, false, long_dir,
       "failed to install service: the folder " + long_dir + " is 253"},
      {"long paths allowed", kProtected, false, true, long_dir, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows of this loop, so the traces of the previous row have to be
    // cleared or the IsEmpty and StartsWith checks would see them.
    installer_.calls.clear();
    out_.clear();
    // A copy for this row that protect_folder overwrites and folder_security reads. In the third
    // row it starts as kOpen, and the install passes only if the read happens after the repair.
    std::string sddl = c.sddl;
    std::vector<std::string> steps;
    env_.base_dir = c.base_dir;
    // These callbacks refer to locals of the current iteration. That holds because each round
    // replaces all three before it calls InstallServiceWith.
    env_.long_paths_enabled = [&] { return c.long_paths; };
    env_.protect_folder = [&]() -> Error {
      steps.push_back("protect");
      sddl = kProtected;
      return {};
    };
    env_.folder_security = [&]() -> Result<FolderChainSecurity> {
      steps.push_back("read");
      FolderChainSecurity chain;
      chain.path = c.base_dir;
      chain.sddl = sddl;
      return chain;
    };

    Error err = InstallServiceWith(env_, {.protect_folder = c.protect});

    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_THAT(installer_.calls, Contains(StartsWith("Install ")));
    } else {
      EXPECT_THAT(err.message(), StartsWith(c.error));
      EXPECT_THAT(installer_.calls, IsEmpty());
    }
    if (c.protect) {
      // Fixes both the order and the number of steps: one repair, then one read.
      EXPECT_THAT(steps, ElementsAre("protect", "read"));
      EXPECT_THAT(out_, StartsWith("Folder " + c.base_dir +
                                   " protected: only SYSTEM and the "
                                   "Administrators may change it\n"));
    }
  }
}

TEST_F(ServiceInstallTest, AFailedRepairInstallsNothing) {
  env_.base_dir = "D:\\zorvane";
  env_.protect_folder = [] {
    return Error::Msg("protect D:\\zorvane: Access is denied.");
  };
  // Reaching this callback is itself the failure: once the repair has failed, the folder must not
  // be judged. ADD_FAILURE does not leave the lambda, so a value still has to be returned.
  env_.folder_security = []() -> Result<FolderChainSecurity> {
    ADD_FAILURE() << "read after a failed repair";
    return FolderChainSecurity{};
  };

  Error err = InstallServiceWith(env_, {.protect_folder = true});

  EXPECT_EQ(err.message(),
            "failed to install service: protect D:\\zorvane: Access is "
            "denied.");
  EXPECT_THAT(installer_.calls, IsEmpty());
  EXPECT_EQ(out_, "");
}

// Neither the beginning nor the ending of a name is enough alone: core-notes.txt starts like a
// state file and vendor.log ends like a log, yet both must be left. Rotated logs count with or
// without .gz, and so does the .tmp file of the state.
TEST(IsStateOrLogFileTest, PicksTheStateAndTheLogsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"core-state.json", true},
      {"core-state.json.tmp", true},
      {"core-updates.json", true},
      {"zorvane-core.prom", true},
      {"core.log", true},
      {"command.log", true},
      {"core-2026-12-17T15-20-01.000.log.gz", true},
      {"command-2026-12-17T15-20-01.000.log", true},
      {"zorvane-core.exe", false},
      {"zorvane-command.exe", false},
      {"zorvane-command.old.exe", false},
      {"README.txt", false},
      {"core-notes.txt", false},
      {"vendor.log", false},
  };
  for (const auto& [name, picked] : cases) {
    EXPECT_EQ(IsStateOrLogFile(name), picked) << name;
  }
}

// -m uninstall -purge: after the service is removed, its state and logs go;
// the programs stay for the installer (or the administrator) to delete.
TEST_F(ServiceInstallTest, UninstallWithPurgeDeletesTheStateAndTheLogs) {
  ScratchDir dir;
  // Four files to delete and two programs to keep, which is where the "4 files" in the expected
  // output comes from.
  for (const char* name : {"core-state.json", "core.log", "command.log",
                           "core-2026-12-17T15-20-01.000.log.gz",
                           "zorvane-core.exe", "zorvane-command.exe"}) {
    dir.WriteFile(name, "x");
  }
  env_.base_dir = dir.path();

  Error err = UninstallServiceWith(env_, {.purge = true});

  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out_,
            "Service uninstalled successfully\n"
            "State and logs deleted (4 files)\n");
  for (const char* name : {"core-state.json", "core.log", "command.log",
                           "core-2026-12-17T15-20-01.000.log.gz"}) {
    EXPECT_FALSE(dir.Exists(name)) << name;
  }
  EXPECT_TRUE(dir.Exists("zorvane-core.exe"));
  EXPECT_TRUE(dir.Exists("zorvane-command.exe"));

  // Without it, and where the service could not be removed, nothing goes.
  dir.WriteFile("core-state.json", "x");
  // The state file was deleted by the first purge and has just been written again. The base
  // directory and the purge option stay the same, so only the failed removal can be what keeps the
  // file.
  installer_.uninstall_error =
      Error::Msg("service ZorvaneCore is not installed");
  // Here a true value is wanted: the uninstall must report its failure.
  EXPECT_TRUE(UninstallServiceWith(env_, {.purge = true}));
  EXPECT_TRUE(dir.Exists("core-state.json"));
}

}  // namespace
}  // namespace zorvane
