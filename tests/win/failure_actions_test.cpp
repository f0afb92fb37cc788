// The failure actions as the service manager's API gives them, put in words
// that do not change with the system's language, and judged as the recovery
// check at start judges them.

#include "platform/win/failure_actions.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/service/recovery_config.h"

namespace zorvane {
namespace {

// Feeds hand-built service failure actions through the report writer and then through the recovery
// judge. Each row holds the input, the exact text expected and the verdict expected on that text,
// and one parameterized test runs them all without asking the service manager.
struct ReportCase {
  const char* name;
  DWORD reset;
  std::vector<SC_ACTION> actions;
  // Three states reach the report: true is written as yes, false as no, and an empty value as
  // unknown.
  std::optional<bool> on_failed_starts;
  std::string report;
  RecoveryVerdict verdict;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReportCase.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class FailureActionsReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureActionsReportTest, WordsTheActionsAndIsJudgedOnThem) {
  // A copy, because lpsaActions is a pointer to non-const and the parameter is const. It must
  // outlive the report call, which reads the actions through that pointer.
  ReportCase c = GetParam();
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = c.reset;
  actions.cActions = static_cast<DWORD>(c.actions.size());
  actions.lpsaActions = c.actions.empty() ? nullptr : c.actions.data();

  std::string report = FailureActionsReport(actions, c.on_failed_starts);

  EXPECT_EQ(report, c.report);
  // Judges the text just produced, not the expected one, so the writer and the judge are checked
  // against each other's format.
  EXPECT_EQ(
      JudgeRecoveryReport({RecoveryReportFormat::kFailureActions, report}),
      c.verdict);
}

// The rows also fix which finding wins. RunAndReboot has a zero delay and an unknown flag, yet its
// verdict is the lack of a restart. An unknown flag alone still passes, as FlagUnknown shows; only
// an explicit no gives kFailedStartsNotCovered. Row names become part of the test names, so they
// must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureActionsReportTest,
    ::testing::Values(
        ReportCase{"AsInstalled",
                   86400,
                   {{SC_ACTION_RESTART, 5000},
                    {SC_ACTION_RESTART, 5000},
                    {SC_ACTION_RESTART, 30000}},
                   true,
                   "reset=86400\nactions=restart/5000/restart/5000/restart/"
                   "30000\nfailed_starts=yes\n",
                   RecoveryVerdict::kInOrder},
        ReportCase{"NoActions",
                   0,
                   {},
                   true,
                   "reset=0\nactions=\nfailed_starts=yes\n",
                   RecoveryVerdict::kNoRestart},
        ReportCase{"RunAndReboot",
                   60,
                   {{SC_ACTION_RUN_COMMAND, 0}, {SC_ACTION_REBOOT, 60000}},
                   std::nullopt,
                   "reset=60\nactions=run/0/reboot/60000\n"
                   "failed_starts=unknown\n",
                   RecoveryVerdict::kNoRestart},
        ReportCase{"ImmediateRestart",
                   86400,
                   {{SC_ACTION_RESTART, 0}},
                   true,
                   "reset=86400\nactions=restart/0\nfailed_starts=yes\n",
                   RecoveryVerdict::kZeroDelay},
        ReportCase{"CrashesOnly",
                   86400,
                   {{SC_ACTION_RESTART, 1000}},
                   false,
                   "reset=86400\nactions=restart/1000\nfailed_starts=no\n",
                   RecoveryVerdict::kFailedStartsNotCovered},
        ReportCase{"FlagUnknown",
                   86400,
                   {{SC_ACTION_RESTART, 1000}},
                   std::nullopt,
                   "reset=86400\nactions=restart/1000\n"
                   "failed_starts=unknown\n",
                   RecoveryVerdict::kInOrder}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
