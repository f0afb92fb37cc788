// The metrics file's text: what each snapshot tells, the exposition format's
// rules, and the escaping of label values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/metrics/prometheus_file.h"

namespace zorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A Core with a healthy Command and a kept update behind it.
MetricsSnapshot Running() {
  // The starting point that the cases below change. Fields not set here keep their defaults, which
  // the "Running" case also checks: crash count, distress and gave up read 0, and the last exit
  // code is absent.
  MetricsSnapshot s;
  s.core_version = "1.4.0";
  s.core_pid = 310;
  s.core_start_time = 1797580800;
  s.epoch = 7;
  s.state = "IDLE";
  s.command_up = true;
  s.command_pid = 4242;
  s.command_start_time = 1797580812;
  s.command_version = "2.1.0";
  s.restarts = 3;
  UpdateRecord update;
  update.Id = 12;
  update.Kind = UpdateKind::kCommand;
  update.FromVersion = "2.0.0";
  update.ToVersion = "2.1.0";
  update.Outcome = UpdateOutcome::kKept;
  s.last_update = update;
  // The counts are indexed by the outcome's enum value and are set apart from last_update, so a
  // case can change one without the other.
  s.updates_by_outcome[static_cast<size_t>(UpdateOutcome::kKept)] = 9;
  s.updates_by_outcome[static_cast<size_t>(UpdateOutcome::kRolledBack)] = 2;
  return s;
}

// The samples of a text, by series ("name{labels}"), and the TYPE of each
// family; fails the test on a line the format does not allow.
struct Parsed {
  // Values stay text, so a comparison also pins how a number is written: 1797580800 must come out
  // with all its digits.
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
};

// Reads line by line and sorts each line into HELP, TYPE or sample. The order HELP, then TYPE,
// then samples is enforced by looking each name up in what was collected so far. The checks are
// EXPECTs, so one bad line does not hide the next.
Parsed Parse(const std::string& text) {
  Parsed parsed;
  EXPECT_FALSE(text.empty());
  // Checked on the whole text because getline below would hide a missing last line feed.
  EXPECT_EQ(text.back(), '\n');
  std::set<std::string> helped;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // 7 is the length of "# HELP ". For "# HELP zorvane_core_pid ..." the next space is at 23,
      // so 16 characters from 7 give the name.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.insert(name).second) << "second HELP: " << line;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream fields(line.substr(7));
      std::string name, type;
      fields >> name >> type;
      EXPECT_TRUE(type == "gauge" || type == "counter") << line;
      EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << line;
      EXPECT_TRUE(parsed.types.emplace(name, type).second) << line;
      continue;
    }
    // The last space, not the first, since a label value may hold spaces itself: in a series with
    // version="2.1 \"rc\"..." only the last one stands before the value.
    const size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    // The EXPECT above does not stop the loop, and without a space there is no series and value to
    // split.
    if (space == std::string::npos) continue;
    const std::string series = line.substr(0, space);
    // A series without labels has no brace; find then gives npos and substr keeps the whole name.
    const std::string name = series.substr(0, series.find('{'));
    EXPECT_EQ(name.rfind("zorvane_", 0), 0u) << line;
    // Samples follow their own family's TYPE line.
    EXPECT_TRUE(parsed.types.count(name)) << "sample without TYPE: " << line;
    // The labels are part of the key, so one family may have many samples, but the same name with
    // the same labels only once.
    EXPECT_TRUE(parsed.samples.emplace(series, line.substr(space + 1)).second)
        << "repeated series: " << line;
  }
  return parsed;
}

// Formats and parses anew on each call, so every lookup also puts the changed snapshot through the
// format checks of Parse().
std::string Sample(const MetricsSnapshot& s, const std::string& series) {
  Parsed parsed = Parse(FormatPrometheusFile(s));
  auto it = parsed.samples.find(series);
  return it == parsed.samples.end() ? "<absent>" : it->second;
}

struct SnapshotCase {
  const char* name;
  // Applied to a fresh Running(), so a case needs to state only its differences.
  std::function<void(MetricsSnapshot&)> change;
  // Series and the value each must have; "<absent>" for none.
  std::map<std::string, std::string> expected;
};

class PrometheusFileTest : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(PrometheusFileTest, TellsWhatTheSnapshotHolds) {
  MetricsSnapshot s = Running();
  GetParam().change(s);
  for (const auto& [series, value] : GetParam().expected) {
    EXPECT_EQ(Sample(s, series), value) << series;
  }
}

// Left open after "outcome=": each use adds the quoted outcome and the closing brace, as in
// kLastKept + "\"kept\"}".
const std::string kLastKept =
    "zorvane_update_last_outcome{kind=\"command\",from_version=\"2.0.0\","
    "to_version=\"2.1.0\",outcome=";

INSTANTIATE_TEST_SUITE_P(
    Snapshots, PrometheusFileTest,
    ::testing::Values(
        SnapshotCase{
            "Running",
            [](MetricsSnapshot&) {},
            {{"zorvane_core_info{version=\"1.4.0\"}", "1"},
             {"zorvane_core_pid", "310"},
             {"zorvane_core_start_time_seconds", "1797580800"},
             {"zorvane_core_epoch", "7"},
             {"zorvane_core_state{state=\"IDLE\"}", "1"},
             {"zorvane_core_state{state=\"GRACE_WINDOW\"}", "0"},
             {"zorvane_command_up", "1"},
             {"zorvane_command_pid", "4242"},
             {"zorvane_command_start_time_seconds", "1797580812"},
             {"zorvane_command_info{version=\"2.1.0\"}", "1"},
             {"zorvane_command_last_exit_code", "<absent>"},
             {"zorvane_command_restarts_total", "3"},
             {"zorvane_command_crash_count", "0"},
             {"zorvane_command_distress", "0"},
             {"zorvane_command_gave_up", "0"},
             {kLastKept + "\"kept\"}", "1"},
             {kLastKept + "\"rolled_back\"}", "0"},
             {"zorvane_update_last_id", "12"},
             {"zorvane_updates_recorded{outcome=\"kept\"}", "9"},
             {"zorvane_updates_recorded{outcome=\"rolled_back\"}", "2"},
             {"zorvane_updates_recorded{outcome=\"failed\"}", "0"}}},
        SnapshotCase{"GaveUp",
                     [](MetricsSnapshot& s) {
                       // The version stays "2.1.0" in this case, yet the info series must be
                       // absent: it is told only while the Command is up.
                       s.command_up = false;
                       s.command_pid = 0;
                       s.command_start_time.reset();
                       s.crash_count = 5;
                       s.distress = true;
                       s.gave_up = true;
                       // A negative code must keep its sign in the text.
                       s.last_exit_code = -11;
                     },
                     {{"zorvane_command_up", "0"},
                      {"zorvane_command_pid", "0"},
                      {"zorvane_command_start_time_seconds", "<absent>"},
                      {"zorvane_command_info{version=\"2.1.0\"}", "<absent>"},
                      {"zorvane_command_last_exit_code", "-11"},
                      {"zorvane_command_crash_count", "5"},
                      {"zorvane_command_distress", "1"},
                      {"zorvane_command_gave_up", "1"}}},
        // A pid left in a snapshot of a Command that is down is not told.
        SnapshotCase{"DownWithStalePid",
                     [](MetricsSnapshot& s) { s.command_up = false; },
                     {{"zorvane_command_pid", "0"},
                      {"zorvane_command_start_time_seconds", "<absent>"}}},
        SnapshotCase{"UnknownVersions",
                     [](MetricsSnapshot& s) {
                       // The Command is still up here, so its info series stays and an empty
                       // version reads "unknown". The "GaveUp" case drops the series instead.
                       s.command_version.clear();
                       // last_update is optional; Running() has filled it, which makes the access
                       // through -> valid here.
                       s.last_update->FromVersion.clear();
                       s.last_update->Kind = UpdateKind::kCore;
                       s.last_update->Outcome = UpdateOutcome::kRolledBack;
                     },
                     {{"zorvane_command_info{version=\"unknown\"}", "1"},
                      {"zorvane_update_last_outcome{kind=\"core\","
                       "from_version=\"unknown\",to_version=\"2.1.0\","
                       "outcome=\"rolled_back\"}",
                       "1"},
                      {"zorvane_update_last_outcome{kind=\"core\","
                       "from_version=\"unknown\",to_version=\"2.1.0\","
                       "outcome=\"kept\"}",
                       "0"}}},
        SnapshotCase{"NoUpdateYet",
                     [](MetricsSnapshot& s) {
                       // Without a record the outcome series vanish, while the last id is still
                       // written, as 0.
                       s.last_update.reset();
                       // Sets each count back to zero, so the "kept" count reads 0 instead of the
                       // 9 from Running().
                       s.updates_by_outcome = {};
                     },
                     {{kLastKept + "\"kept\"}", "<absent>"},
                      {"zorvane_update_last_id", "0"},
                      {"zorvane_updates_recorded{outcome=\"kept\"}", "0"}}},
        SnapshotCase{"InItsWindow",
                     [](MetricsSnapshot& s) { s.state = "GRACE_WINDOW"; },
                     {{"zorvane_core_state{state=\"IDLE\"}", "0"},
                      {"zorvane_core_state{state=\"GRACE_WINDOW\"}", "1"},
                      {"zorvane_core_state{state=\"HANDOFF\"}", "0"}}},
        // A state this text does not know yet is still told, once.
        SnapshotCase{"AStateNotListed",
                     [](MetricsSnapshot& s) { s.state = "WAITING"; },
                     {{"zorvane_core_state{state=\"WAITING\"}", "1"},
                      {"zorvane_core_state{state=\"IDLE\"}", "0"}}},
        SnapshotCase{"PendingUpdate",
                     [](MetricsSnapshot& s) {
                       s.state = "SWAPPING";
                       // The id must follow the record at once, while its outcome is still
                       // pending.
                       s.last_update->Id = 13;
                       s.last_update->Outcome = UpdateOutcome::kPending;
                     },
                     {{kLastKept + "\"pending\"}", "1"},
                      {kLastKept + "\"kept\"}", "0"},
                      {"zorvane_update_last_id", "13"}}}),
    [](const ::testing::TestParamInfo<SnapshotCase>& info) {
      // GoogleTest makes this part of the test's name and takes only letters, digits and
      // underscores, each name once per suite. Hence case names without spaces.
      return std::string(info.param.name);
    });

TEST(PrometheusFileFormatTest, CountersAndGaugesAreTyped) {
  Parsed parsed = Parse(FormatPrometheusFile(Running()));
  // operator[] gives an empty string for a missing family, which fails the comparison just as a
  // wrong type does.
  EXPECT_EQ(parsed.types["zorvane_command_restarts_total"], "counter");
  for (const auto& [name, type] : parsed.types) {
    // The suffix alone decides: zorvane_updates_recorded holds counts but does not end in
    // "_total", so it must be a gauge.
    if (name.size() > 6 && name.substr(name.size() - 6) == "_total") continue;
    EXPECT_EQ(type, "gauge") << name;
  }
  // The state set names each state once, and one of them is current.
  int current = 0;
  for (const auto& [series, value] : parsed.samples) {
    // The brace in the prefix keeps out any family whose name merely begins the same way. The
    // comparison adds 1 for a current state and 0 for the others.
    if (series.rfind("zorvane_core_state{", 0) == 0) current += value == "1";
  }
  EXPECT_EQ(current, 1);
}

TEST(PrometheusFileFormatTest, ASnapshotAlwaysGivesTheSameText) {
  EXPECT_EQ(FormatPrometheusFile(Running()), FormatPrometheusFile(Running()));
  MetricsSnapshot other = Running();
  // Shows that the equality above means something: a single changed field must reach the text.
  other.crash_count = 1;
  EXPECT_NE(FormatPrometheusFile(Running()), FormatPrometheusFile(other));
}

TEST(PrometheusFileFormatTest, AVersionWithQuotesAndLinesStaysOneLabel) {
  MetricsSnapshot s = Running();
  // Holds each of the three characters that need escaping: quotes, a line feed and a backslash.
  s.command_version = "2.1 \"rc\"\nC:\\build";
  const std::string text = FormatPrometheusFile(s);
  // In the file the line feed must be a backslash and an "n", and the single backslash two. The
  // closing brace, value and real line feed show that the sample stays on one line.
  EXPECT_THAT(text, HasSubstr("zorvane_command_info{version=\"2.1 \\\"rc\\\""
                              "\\nC:\\\\build\"} 1\n"));
  // Parse() fails on any line the raw line feed would have broken.
  Parse(text);
}

// The metrics table of docs/monitoring.md names each family of the file,
// and no other.
TEST(PrometheusFileFormatTest, TheDocumentedMetricsAreTheWrittenOnes) {
  std::ifstream doc(ZV_DOCS_DIR "/monitoring.md");
  ASSERT_TRUE(doc) << "cannot read monitoring.md";
  std::set<std::string> documented;
  // Takes the name from a row's first cell, up to a brace or the closing backtick: a cell starting
  // `zorvane_core_info{ gives zorvane_core_info. A name with a digit would not match and would
  // then be reported as undocumented.
  const std::regex row(R"(^\| `(zorvane_[a-z_]+)[{`])");
  std::string line;
  while (std::getline(doc, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) documented.insert(m[1]);
  }
  std::set<std::string> written;
  // Families come from the TYPE lines, so one counts even if it has no sample in this snapshot.
  // The range binds directly to a member of the temporary Parsed, which keeps it alive for the
  // whole loop.
  for (const auto& [name, type] :
       Parse(FormatPrometheusFile(Running())).types) {
    written.insert(name);
  }
  // Equality works both ways: it fails for an undocumented family and for a documented one that is
  // not written.
  EXPECT_EQ(documented, written);
}

struct EscapeCase {
  const char* name;
  std::string raw;
  // The text between the label's quotes; the quotes themselves are not part of it.
  std::string escaped;
};

class EscapeLabelValueTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeLabelValueTest, Escapes) {
  // Bytes that are not valid UTF-8 are replaced one by one with U+FFFD (EF BF BD), so the count of
  // replacements matters: the truncated E2 82 gives two, the surrogate ED A0 80 three. In
  // "BrokenThenQuote" C3 calls for a continuation byte, but the quote is none; only C3 is
  // replaced, and the quote is still escaped.
  EXPECT_EQ(EscapeLabelValue(GetParam().raw), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EscapeLabelValueTest,
    ::testing::Values(
        EscapeCase{"Plain", "1.2.3-beta+7", "1.2.3-beta+7"},
        EscapeCase{"Empty", "", ""},
        EscapeCase{"Backslash", "C:\\agent\\", "C:\\\\agent\\\\"},
        EscapeCase{"Quote", "say \"hi\"", "say \\\"hi\\\""},
        EscapeCase{"LineFeed", "a\nb", "a\\nb"},
        // Only the three: a tab or a carriage return is a valid character.
        EscapeCase{"TabAndReturn", "a\tb\rc", "a\tb\rc"},
        EscapeCase{"Utf8Kept", "v\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "v\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        EscapeCase{"LoneContinuation", "a\x80z", "a\xEF\xBF\xBDz"},
        EscapeCase{"TruncatedAtTheEnd", "a\xE2\x82",
                   "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"Overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"Surrogate", "\xED\xA0\x80",
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"BeyondUnicode", "\xF4\x90\x80\x80",
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // An escape's backslash is never taken from a broken sequence.
        EscapeCase{"BrokenThenQuote", "\xC3\"", "\xEF\xBF\xBD\\\""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) {
      // The same naming rule as for the snapshot cases applies here.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace zorvane
