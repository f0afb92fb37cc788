// Installing the service under systemd, with the unit directory moved to a
// scratch directory (ZORVANE_SYSTEMD_UNIT_DIR) and a stand-in for
// `systemctl`, taken as the system's own, that records its arguments and
// answers `show` with the text a case gives it.

#include "core/service/service_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/service/recovery_config.h"
#include "platform/process_table.h"
#include "platform/service_host.h"
#include "platform/system.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_lines.h"

namespace zorvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs install, uninstall and the recovery check as whole operations and judges them by their
// traces: files left in the scratch directory, the logged systemctl calls in order, the printed
// text and the requested pauses. The fixture sets the environment first, then builds the installer
// that `env_` hands to install and uninstall. The recovery check takes only a logger, so the tests
// steer it through environment variables. The systemctl log only grows, so a test that judges a
// later step alone deletes it first.
constexpr char kExecutable[] = "/opt/zorvane core/zorvane-core";

// Compared with the written file as a whole, so a change to the generated text, its order or its
// blank lines has to be made here too. The executable's path holds a space; without the quotes
// systemd would split it there and take /opt/zorvane for the program.
constexpr char kExpectedUnit[] =
    "[Unit]\n"
    "Description=Zorvane Command Supervisor Service - Process management and "
    "zero-downtime updates\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=\"/opt/zorvane core/zorvane-core\" -m svc\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "SuccessExitStatus=75\n"
    "RestartForceExitStatus=75\n"
    "WatchdogSec=60\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// `$*` joins the arguments with spaces, so each call becomes one log line such as "enable
// ZorvaneCore". Logging comes before the failure test, so a call made to fail is recorded as well.
// `printf '%s'` keeps a percent sign in the answer from being read as a format.
constexpr char kSystemctlDouble[] =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"$ZV_SYSTEMCTL_LOG\"\n"
    "if [ \"$1\" = show ]; then printf '%s' \"$ZV_SYSTEMCTL_SHOW\"; fi\n"
    "if [ \"$1\" = \"$ZV_SYSTEMCTL_FAIL\" ]; then exit 1; fi\n"
    "exit 0\n";

class SystemdInstallTest : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, not in the order of this list: `dir_`,
  // `units_` and `tools_` must stay declared above the environment members that use them.
  SystemdInstallTest()
      : units_(dir_.Path("units")),
        tools_(dir_.Path("tools")),
        unit_dir_env_("ZORVANE_SYSTEMD_UNIT_DIR", units_),
        tools_env_(kSystemToolsDirEnv, tools_),
        log_env_("ZV_SYSTEMCTL_LOG", dir_.Path("systemctl.log")),
        show_env_("ZV_SYSTEMCTL_SHOW", ""),
        fail_env_("ZV_SYSTEMCTL_FAIL", "") {
    std::filesystem::create_directories(units_);
    std::filesystem::create_directories(tools_);
    // The chmod that follows gives the script its execute permission, without which it could not
    // be run as a program.
    dir_.WriteFile("tools/systemctl", kSystemctlDouble);
    ::chmod(dir_.Path("tools/systemctl").c_str(), 0755);

    installer_ = NewSystemServiceInstaller();
    // `env_` only borrows the installer; `installer_` owns it and has to live as long as `env_` is
    // used.
    env_.installer = installer_.get();
    env_.executable_path = [] { return Result<std::string>(kExecutable); };
    // Text is appended over the whole test, so after an install and an uninstall `out_` holds both
    // messages.
    env_.out = [this](std::string_view text) { out_ += text; };
    // Records the wait instead of sleeping: a pause of two seconds is stored as 2000 and costs the
    // test no time.
    env_.pause = [this](std::chrono::milliseconds d) {
      pauses_.push_back(d.count());
    };
  }

  std::string unitPath() const { return units_ + "/ZorvaneCore.service"; }
  // systemd applies the .conf files of a unit's .d directory on top of the unit, so settings can
  // be overridden here without editing the unit file.
  std::string dropInPath() const {
    return units_ + "/ZorvaneCore.service.d/recovery.conf";
  }
  bool exists(const std::string& path) const {
    return std::filesystem::exists(path);
  }
  // The log does not exist until the double first runs, so a missing file means no calls, not an
  // error.
  std::vector<std::string> systemctlCalls() const {
    return dir_.Exists("systemctl.log")
               ? SplitLines(dir_.ReadFile("systemctl.log"))
               : std::vector<std::string>{};
  }
  // Can be const because it changes only the disk; the double's `>>` creates the log again at the
  // next call.
  void forgetSystemctlCalls() const {
    std::filesystem::remove(dir_.Path("systemctl.log"));
  }

  ScratchDir dir_;
  const std::string units_;
  const std::string tools_;
  ScopedEnv unit_dir_env_, tools_env_, log_env_, show_env_, fail_env_;
  std::unique_ptr<ServiceInstaller> installer_;
  ServiceInstallEnvironment env_;
  std::string out_;
  std::vector<int64_t> pauses_;
};

TEST_F(SystemdInstallTest, InstallWritesTheUnitAndEnablesIt) {
  Error err = InstallServiceWith(env_);

  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out_, "Service installed successfully\n");
  EXPECT_EQ(dir_.ReadFile("units/ZorvaneCore.service"), kExpectedUnit);
  // ElementsAre fixes the number of calls as well as their order: the reload comes before the
  // enable, and install does not start the service.
  EXPECT_THAT(systemctlCalls(),
              ElementsAre("daemon-reload", "enable ZorvaneCore"));
}

TEST_F(SystemdInstallTest, SecondInstallFailsAndLeavesTheUnit) {
  ASSERT_FALSE(InstallServiceWith(env_));
  forgetSystemctlCalls();
  // The text differs from the generated unit on purpose; otherwise a second install that rewrote
  // the file would go unnoticed.
  dir_.WriteFile("units/ZorvaneCore.service", "[Unit]\nDescription=mine\n");

  Error err = InstallServiceWith(env_);

  EXPECT_EQ(err.message(),
            "failed to install service: service ZorvaneCore already exists");
  EXPECT_EQ(dir_.ReadFile("units/ZorvaneCore.service"),
            "[Unit]\nDescription=mine\n");
  // The refusal comes before systemctl is called at all, not after a reload.
  EXPECT_THAT(systemctlCalls(), IsEmpty());
}

TEST_F(SystemdInstallTest, FailedEnableRemovesTheUnit) {
  // Only `enable` fails, so the unit is already written and the first reload has succeeded when
  // the error arises.
  ScopedEnv fail("ZV_SYSTEMCTL_FAIL", "enable");

  Error err = InstallServiceWith(env_);

  EXPECT_EQ(err.message(),
            "failed to install service: systemctl enable ZorvaneCore: exit "
            "status 1");
  EXPECT_FALSE(exists(unitPath()));
  // The second reload belongs to the rollback: once the unit file is gone, systemd has to drop
  // what it read from it.
  EXPECT_THAT(
      systemctlCalls(),
      ElementsAre("daemon-reload", "enable ZorvaneCore", "daemon-reload"));
}

TEST_F(SystemdInstallTest, UninstallStopsDisablesAndRemovesOnce) {
  ASSERT_FALSE(InstallServiceWith(env_));
  forgetSystemctlCalls();

  Error err = UninstallServiceWith(env_);

  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out_,
            "Service installed successfully\n"
            "Service uninstalled successfully\n");
  EXPECT_FALSE(exists(unitPath()));
  EXPECT_THAT(
      systemctlCalls(),
      ElementsAre("stop ZorvaneCore", "disable ZorvaneCore", "daemon-reload"));
  // Exactly one pause is asked for. Pauses are kept apart from the calls, so this does not show
  // between which calls it falls.
  EXPECT_THAT(pauses_, ElementsAre(2000));

  forgetSystemctlCalls();
  Error again = UninstallServiceWith(env_);

  EXPECT_EQ(again.message(),
            "failed to uninstall service: service ZorvaneCore is not "
            "installed");
  // The stop is asked for whether or not the unit exists.
  EXPECT_THAT(systemctlCalls(), ElementsAre("stop ZorvaneCore"));
}

TEST_F(SystemdInstallTest, StopFailureDoesNotPreventUninstall) {
  ASSERT_FALSE(InstallServiceWith(env_));
  ScopedEnv fail("ZV_SYSTEMCTL_FAIL", "stop");

  Error err = UninstallServiceWith(env_);

  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(exists(unitPath()));
}

// The generated unit as systemd itself reads it, when systemd-analyze can
// verify units on this machine at all.
TEST_F(SystemdInstallTest, UnitPassesSystemdVerify) {
  if (!FindInPath("systemd-analyze").ok()) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // A minimal unit is verified first. If even that one fails, a failure on the generated unit
  // would say nothing about its text, so the test skips.
  ScratchDir probe;
  probe.WriteFile("zv-probe.service",
                  "[Unit]\nDescription=probe\n[Service]\nType=oneshot\n"
                  "ExecStart=/bin/true\n");
  if (RunTool("systemd-analyze", {"verify", probe.Path("zv-probe.service")})) {
    GTEST_SKIP() << "systemd-analyze verify does not work here";
  }
  // verify also checks that the program in ExecStart exists and is executable, which the made-up
  // path of the other tests does not promise. The test's own binary does.
  Result<std::string> self = ExecutablePath();
  ASSERT_TRUE(self.ok());
  env_.executable_path = [&] { return self; };
  ASSERT_FALSE(InstallServiceWith(env_));

  std::string out;
  Error err = RunTool("systemd-analyze", {"verify", unitPath()}, &out);

  EXPECT_FALSE(err) << err.message() << "\n" << out;
}

// The Debian package ships its own unit. How systemd ends, restarts and
// watches the Core must be the same in both: a self-update that cannot run
// the new build in place exits with a status both take for success and
// restart on.
TEST_F(SystemdInstallTest, TheDebianUnitRestartsAndWatchesLikeTheInstalledOne) {
  ASSERT_FALSE(InstallServiceWith(env_));
  const std::string installed = dir_.ReadFile("units/ZorvaneCore.service");
  std::ifstream file(std::string(ZV_DOCS_DIR) +
                     "/../debian/zorvane-core.ZorvaneCore.service");
  ASSERT_TRUE(file.good());
  std::vector<std::string> packaged;
  // Split into lines so that Contains matches a whole line. For the installed text the newlines
  // around the search string do the same: "RestartSec=5" does not match "RestartSec=50".
  for (std::string line; std::getline(file, line);) packaged.push_back(line);

  // Taken from the constant, while `kExpectedUnit` spells out 75: if the constant changes, that
  // text must change with it.
  const std::string status = std::to_string(kSelfUpdateExitStatus);
  const std::vector<std::string> shared = {"Type=notify",
                                           "Restart=on-failure",
                                           "RestartSec=5",
                                           "SuccessExitStatus=" + status,
                                           "RestartForceExitStatus=" + status,
                                           "WatchdogSec=60"};
  for (const std::string& line : shared) {
    EXPECT_THAT(installed, HasSubstr("\n" + line + "\n"));
    EXPECT_THAT(packaged, Contains(line));
  }
}

// Must match the double's log line exactly, so the order of the -p options counts.
constexpr char kShowCall[] =
    "show ZorvaneCore -p LoadState -p Restart -p RestartUSec";
const std::string kNotInstalled =
    "info: [CORE] Service ZorvaneCore is not installed - recovery settings "
    "not checked";

// `show` is what the double answers, `repaired` whether a drop-in and a reload must follow, and
// `messages` the complete log in order.
struct RepairCase {
  const char* name;
  std::string show;
  bool repaired;
  std::vector<std::string> messages;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// struct's bytes.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

// Adds WithParamInterface rather than TestWithParam, because SystemdInstallTest already derives
// from Test and a second Test base would be ambiguous.
class SystemdRecoveryTest : public SystemdInstallTest,
                            public ::testing::WithParamInterface<RepairCase> {};

TEST_P(SystemdRecoveryTest, RepairsWithADropIn) {
  const RepairCase& c = GetParam();
  ASSERT_FALSE(InstallServiceWith(env_));
  forgetSystemctlCalls();
  ScopedEnv show("ZV_SYSTEMCTL_SHOW", c.show);
  LogCapture log;

  EnsureSCMRecoveryConfig(log.logger());

  EXPECT_THAT(log.Messages(), ElementsAreArray(c.messages));
  // Each case queries once; only a repair adds a reload, which makes systemd read the new drop-in.
  std::vector<std::string> calls = {kShowCall};
  if (c.repaired) {
    calls.push_back("daemon-reload");
    EXPECT_EQ(dir_.ReadFile("units/ZorvaneCore.service.d/recovery.conf"),
              "[Service]\nRestart=on-failure\nRestartSec=5\n");
  } else {
    EXPECT_FALSE(exists(dropInPath()));
  }
  EXPECT_THAT(systemctlCalls(), ElementsAreArray(calls));
  // The unit stays as installed in each case, since a repair goes into the drop-in alone.
  EXPECT_EQ(dir_.ReadFile("units/ZorvaneCore.service"), kExpectedUnit);
}

const std::string kRepairing =
    "info: [CORE] Repairing SCM recovery configuration...";
const std::string kRepaired =
    "info: [CORE] SCM recovery config repaired: "
    "restart/5000/restart/5000/restart/30000";

// NoRestart has a good delay but a wrong policy, ZeroDelay the reverse, so each fault triggers the
// repair by itself. NotLoaded also says Restart=no, yet nothing is repaired: LoadState=not-found
// outweighs it.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemdRecoveryTest,
    ::testing::Values(
        RepairCase{"InOrder",
                   "Restart=on-failure\nRestartUSec=5s\n",
                   false,
                   {"debug: [CORE] SCM recovery config verified OK"}},
        RepairCase{"NoRestart",
                   "Restart=no\nRestartUSec=5s\n",
                   true,
                   {"warning: [CORE] SCM recovery not configured for restart",
                    kRepairing, kRepaired}},
        RepairCase{"ZeroDelay",
                   "Restart=on-failure\nRestartUSec=0\n",
                   true,
                   {"warning: [CORE] SCM recovery delay is 0ms, needs repair",
                    kRepairing, kRepaired}},
        // A unit directory systemd does not read.
        RepairCase{"NotLoaded",
                   "LoadState=not-found\nRestart=no\nRestartUSec=100ms\n",
                   false,
                   {kNotInstalled}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the unit the check has nothing to look at and nothing to repair,
// whether systemd runs (and answers with its defaults, Restart=no among
// them) or not (a Core in debug mode on a machine without systemd).
struct NotInstalledCase {
  const char* name;
  const char* show;
  // The systemctl verb that exits with status 1. With "show" the query itself fails.
  const char* fail;
};

void PrintTo(const NotInstalledCase& c, std::ostream* os) { *os << c.name; }

class SystemdNotInstalledTest
    : public SystemdInstallTest,
      public ::testing::WithParamInterface<NotInstalledCase> {};

TEST_P(SystemdNotInstalledTest, SaysSoAndWritesNothing) {
  ScopedEnv show("ZV_SYSTEMCTL_SHOW", GetParam().show);
  ScopedEnv fail("ZV_SYSTEMCTL_FAIL", GetParam().fail);
  LogCapture log;

  EnsureSCMRecoveryConfig(log.logger());

  EXPECT_THAT(log.Messages(), ElementsAre(kNotInstalled));
  EXPECT_THAT(systemctlCalls(), Not(Contains("daemon-reload")));
  // Looks at the whole directory, so a drop-in directory left behind empty would fail the test
  // too.
  EXPECT_TRUE(std::filesystem::is_empty(units_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemdNotInstalledTest,
    ::testing::Values(
        NotInstalledCase{"SystemdRunning",
                         "LoadState=not-found\nRestart=no\nRestartUSec=100ms\n",
                         ""},
        NotInstalledCase{"SystemdNotRunning", "", "show"}),
    [](const auto& info) { return std::string(info.param.name); });

// Uninstall takes the repair's drop-in with the unit, and leaves what others
// put beside it.
TEST_F(SystemdInstallTest, UninstallRemovesTheRepairsDropIn) {
  // Both rounds share one fixture and scratch directory, so each has to leave no unit or drop-in
  // for the next.
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "with a drop-in of the administrator's" : "alone");
    ASSERT_FALSE(InstallServiceWith(env_));
    {
      // Restart=no is enough to make the check write its drop-in. The block ends this answer's
      // scope before the uninstall.
      ScopedEnv show("ZV_SYSTEMCTL_SHOW", "Restart=no\n");
      LogCapture log;
      EnsureSCMRecoveryConfig(log.logger());
    }
    ASSERT_TRUE(exists(dropInPath()));
    if (foreign) {
      dir_.WriteFile("units/ZorvaneCore.service.d/local.conf",
                     "[Service]\nNice=5\n");
    }
    forgetSystemctlCalls();

    Error err = UninstallServiceWith(env_);

    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(exists(unitPath()));
    EXPECT_FALSE(exists(dropInPath()));
    // Both follow `foreign`: the directory goes when recovery.conf was its only file, and stays
    // when local.conf is still in it.
    EXPECT_EQ(exists(units_ + "/ZorvaneCore.service.d/local.conf"), foreign);
    EXPECT_EQ(exists(units_ + "/ZorvaneCore.service.d"), foreign);
    EXPECT_THAT(systemctlCalls(),
                ElementsAre("stop ZorvaneCore", "disable ZorvaneCore",
                            "daemon-reload"));
    // Clears a leftover local.conf so that rounds can be added or reordered. If the directory is
    // already gone, remove_all does nothing and reports no error.
    std::filesystem::remove_all(units_ + "/ZorvaneCore.service.d");
  }
}

}  // namespace
}  // namespace zorvane
