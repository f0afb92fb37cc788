/*
 * Checks the program's command line in two layers: first the pure functions that parse options and
 * build text or paths, then the entry routine that acts on the parsed result. The parser is driven
 * by a table of argument lists, each with its expected action, option values and diagnostics. The
 * entry tests replace the environment's callbacks with recorders, so no service is run, installed
 * or removed. Each run is then judged by its exit code, the recorded calls and the text sent to
 * the two output sinks.
 */
#include "core/entry/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/entry/options.h"
#include "core/version.h"

namespace zorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row of the parser table. For help and malformed rows only the action and diagnostics are
// compared, so their option fields are left empty instead of holding defaults such as "INFO".
struct ParseCase {
  std::vector<std::string> args;
  ParseOutcome::Action action;
  bool version;
  std::string mode;
  std::string log;
  // Holds no trailing newline; the test adds it and then the option list.
  std::string first_line;  // of the diagnostics, when malformed
};

class ParseOptionsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptionsTest, ParsesLikeTheSingleDashSyntax) {
  const ParseCase& c = GetParam();
  ParseOutcome outcome = ParseOptions("prog", c.args);
  EXPECT_EQ(outcome.action, c.action);
  // A successful parse must leave the diagnostics empty as well as fill in the options. Help
  // yields the bare option list, while a malformed line puts its error message ahead of that same
  // list.
  if (c.action == ParseOutcome::Action::kRun) {
    EXPECT_EQ(outcome.options.version, c.version);
    EXPECT_EQ(outcome.options.mode, c.mode);
    EXPECT_EQ(outcome.options.log, c.log);
    EXPECT_EQ(outcome.diagnostics, "");
  } else if (c.action == ParseOutcome::Action::kMalformed) {
    EXPECT_EQ(outcome.diagnostics, c.first_line + "\n" + OptionList("prog"));
  } else {
    EXPECT_EQ(outcome.diagnostics, OptionList("prog"));
  }
}

using A = ParseOutcome::Action;
// Rows give arguments without the program name. One or two leading dashes are equivalent, but
// three are bad syntax. A value may follow "=" or be the next argument, and a repeated option
// keeps its last value: "-version=0" then "-version" ends as true. Names are case-sensitive, so
// "-M" is undefined. An error names the option without its value, as "-nope=1" reports "-nope",
// and a rejected boolean is quoted with its quotes and newlines escaped, which keeps the message
// on one line.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseOptionsTest,
    ::testing::Values(
        ParseCase{{}, A::kRun, false, "", "INFO", ""},
        ParseCase{{"-m", "svc"}, A::kRun, false, "svc", "INFO", ""},
        ParseCase{
            {"-m=debug", "-log=DEBUG"}, A::kRun, false, "debug", "DEBUG", ""},
        ParseCase{{"--m", "install", "--log", "warn"},
                  A::kRun,
                  false,
                  "install",
                  "warn",
                  ""},
        ParseCase{{"-version", "-m", "install"},
                  A::kRun,
                  true,
                  "install",
                  "INFO",
                  ""},
        ParseCase{{"-version=false"}, A::kRun, false, "", "INFO", ""},
        ParseCase{{"-version=T"}, A::kRun, true, "", "INFO", ""},
        ParseCase{{"-version=0", "-version"}, A::kRun, true, "", "INFO", ""},
        // A value may itself begin with a dash.
        ParseCase{{"-m", "-log"}, A::kRun, false, "-log", "INFO", ""},
        ParseCase{
            {"-m", "svc", "-m", "debug"}, A::kRun, false, "debug", "INFO", ""},
        ParseCase{{"-m="}, A::kRun, false, "", "INFO", ""},
        // Parsing stops at the first non-option and after "--".
        ParseCase{{"foo", "-m", "svc"}, A::kRun, false, "", "INFO", ""},
        ParseCase{
            {"-m", "svc", "--", "-bogus"}, A::kRun, false, "svc", "INFO", ""},
        ParseCase{{"-", "-m", "svc"}, A::kRun, false, "", "INFO", ""},
        ParseCase{{"-m", "svc", "extra", "-bogus"},
                  A::kRun,
                  false,
                  "svc",
                  "INFO",
                  ""},
        ParseCase{{"-h"}, A::kHelp, false, "", "", ""},
        ParseCase{{"--help", "-m", "svc"}, A::kHelp, false, "", "", ""},
        ParseCase{{"-x"},
                  A::kMalformed,
                  false,
                  "",
                  "",
                  "flag provided but not defined: -x"},
        ParseCase{{"-M", "svc"},
                  A::kMalformed,
                  false,
                  "",
                  "",
                  "flag provided but not defined: -M"},
        ParseCase{{"-help=1"}, A::kHelp, false, "", "", ""},
        ParseCase{{"-nope=1"},
                  A::kMalformed,
                  false,
                  "",
                  "",
                  "flag provided but not defined: -nope"},
        ParseCase{
            {"-m"}, A::kMalformed, false, "", "", "flag needs an argument: -m"},
        ParseCase{{"-log"},
                  A::kMalformed,
                  false,
                  "",
                  "",
                  "flag needs an argument: -log"},
        ParseCase{{"-version=maybe"},
                  A::kMalformed,
                  false,
                  "",
                  "",
                  "invalid boolean value \"maybe\" for -version: parse error"},
        ParseCase{
            {"-version=\"x\n"},
            A::kMalformed,
            false,
            "",
            "",
            "invalid boolean value \"\\\"x\\n\" for -version: parse error"},
        ParseCase{
            {"---m"}, A::kMalformed, false, "", "", "bad flag syntax: ---m"},
        ParseCase{{"-=svc"},
                  A::kMalformed,
                  false,
                  "",
                  "",
                  "bad flag syntax: -=svc"}));

// Compares the whole text, so a new option or reworded description must be reflected here. Only
// "-log" shows a default; "-m" defaults to an empty string and gets no such note. The boolean
// options carry no type word after their names.
TEST(OptionListTest, ListsOptionsInNameOrderWithHelpAndDefault) {
  EXPECT_EQ(OptionList("C:\\x\\zorvane-core.exe"),
            "Usage of C:\\x\\zorvane-core.exe:\n"
            "  -log string\n"
            "    \tLog level: DEBUG, INFO, WARN, ERROR (default \"INFO\")\n"
            "  -m string\n"
            "    \tMode: svc, install, uninstall, debug\n"
            "  -protect-folder\n"
            "    \tWith -m install: first give the folder an ACL that only "
            "SYSTEM and the Administrators may change\n"
            "  -purge\n"
            "    \tWith -m uninstall: also delete the Core's state and logs\n"
            "  -version\n"
            "    \tPrint version and exit\n");
}

// Passing "%s" as the version shows that it is inserted literally and not treated as a format.
TEST(UsageTextTest, HasTheFixedLayoutAndLength) {
  std::string text = UsageText("%s");
  // The total length pins parts of the text that the substring checks below do not cover, so any
  // edit that changes the length must update this number.
  EXPECT_EQ(text.size(), 532u);
  EXPECT_THAT(text,
              StartsWith("Zorvane Core %s - Supervisor Service\n\nUsage:\n"
                         "  zorvane-core.exe -m <mode> [options]\n"));
  EXPECT_THAT(text, HasSubstr("\n  uninstall   Remove Windows Service\n"));
  EXPECT_THAT(text, HasSubstr("debug logging\n"));
  // Only the version may alter the length: replacing the two characters of "%s" with the five of
  // "2.0.1" gives 535.
  EXPECT_EQ(UsageText("2.0.1").size(), 532u - 2 + 5);
}

TEST(VersionLineTest, EmptyVersionLeavesTwoBlanks) {
  EXPECT_EQ(VersionLine("1.2.3", "windows", "amd64"),
            "Zorvane Core 1.2.3 (windows/amd64)\n");
  EXPECT_EQ(VersionLine("", "linux", "amd64"), "Zorvane Core  (linux/amd64)\n");
}

// With a known executable path the result is its parent directory and the second argument is
// ignored. With an error in its place, the result is a product folder under the second argument.
// Paths differ by platform because the separator does.
TEST(BaseDirTest, FallsBackToProgramFiles) {
#if defined(_WIN32)
  EXPECT_EQ(BaseDirFrom(std::string("C:\\Agent\\zorvane-core.exe"), "x"),
            "C:\\Agent");
  EXPECT_EQ(BaseDirFrom(Error::Msg("no path"), "C:\\Program Files"),
            "C:\\Program Files\\ZorvaneAgent");
#else
  EXPECT_EQ(BaseDirFrom(std::string("/opt/zorvane/zorvane-core"), "x"),
            "/opt/zorvane");
  EXPECT_EQ(BaseDirFrom(Error::Msg("no path"), "/programs"),
            "/programs/ZorvaneAgent");
#endif
  // An empty fallback root gives a relative path with no leading separator.
  EXPECT_EQ(BaseDirFrom(Error::Msg("no path"), ""), "ZorvaneAgent");
}

// Records what the entry did with each mode.
class EntryTest : public ::testing::Test {
 protected:
  // The callbacks capture this and read mode_error_ when they are called, so a test can set the
  // error after construction, as long as it does so before Run.
  EntryTest() {
    env_.base_dir = [] { return std::string("BASE"); };
    env_.run_service = [this](const std::string& dir) {
      calls_ += "svc(" + dir + ")";
      return mode_error_;
    };
    env_.run_interactive = [this](const std::string& dir,
                                  const std::string& level) {
      calls_ += "debug(" + dir + "," + level + ")";
      return mode_error_;
    };
    env_.install_service = [this](const std::string& dir) {
      calls_ += "install(" + dir + ")";
      return mode_error_;
    };
    // The protecting and purging variants are separate callbacks with their own labels, so the
    // recorded text shows which one the options selected.
    env_.protect_folder_and_install_service = [this](const std::string& dir) {
      calls_ += "protect+install(" + dir + ")";
      return mode_error_;
    };
    env_.uninstall_service = [this](const std::string& dir) {
      calls_ += "uninstall(" + dir + ")";
      return mode_error_;
    };
    env_.uninstall_service_and_purge = [this](const std::string& dir) {
      calls_ += "uninstall+purge(" + dir + ")";
      return mode_error_;
    };
    // Both sinks append, so output from several writes, or several runs in one test, accumulates.
    env_.out = [this](std::string_view s) { out_ += s; };
    env_.err = [this](std::string_view s) { err_ += s; };
  }

  // Puts the program name first, as in a real argument vector. That name reappears in the option
  // list written to err_.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "zorvane-core");
    return RunEntry(args, env_);
  }

  EntryEnvironment env_;
  // Returned by every mode callback; left default-constructed it means success, which leads to
  // exit code 0.
  Error mode_error_;
  std::string calls_, out_, err_;
};

// The version option wins over a mode given with it: install is requested here, yet no callback
// runs.
TEST_F(EntryTest, VersionPrintsOnlyTheVersionLine) {
  EXPECT_EQ(Run({"-version", "-m", "install"}), 0);
  EXPECT_EQ(calls_, "");
  EXPECT_THAT(out_, StartsWith(std::string("Zorvane Core ") + kVersion + " ("));
  EXPECT_EQ(err_, "");
}

TEST_F(EntryTest, NoModePrintsUsage) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(out_, UsageText(kVersion));
  // Parsing stops at "foo", so the mode stays empty and the service is not started. The empty
  // calls_ below covers both runs.
  EXPECT_EQ(Run({"foo", "-m", "svc"}), 0);
  EXPECT_EQ(calls_, "");
}

// One row of the dispatch table. The calls text is matched exactly, so it proves which callback
// ran, that it ran once and with which arguments.
struct ModeCase {
  std::vector<std::string> args;
  bool fail;
  std::string calls;
  std::string out;
  int code;
};

// Uses WithParamInterface because EntryTest already derives from Test; TestWithParam would bring
// in a second Test base.
class EntryModeTest : public EntryTest,
                      public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EntryModeTest, DispatchesAndReportsErrors) {
  const ModeCase& c = GetParam();
  if (c.fail) mode_error_ = Error::Msg("boom: it broke");
  EXPECT_EQ(Run(c.args), c.code);
  EXPECT_EQ(calls_, c.calls);
  EXPECT_EQ(out_, c.out);
  // Failures of a mode are reported through out_, as are unknown modes; err_ stays empty once the
  // line has parsed.
  EXPECT_EQ(err_, "");
}

// A failing callback gives code 1 and a prefix that depends on the mode. The log level reaches
// only the debug callback, and "VERBOSE" arrives there unchanged although it is not among the
// listed levels. Debug mode prints its banner even when the run then fails. Mode names must match
// exactly: "SVC" and "svc " with a trailing blank are both unknown, which prints the usage text
// and returns 1 without calling anything.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryModeTest,
    ::testing::Values(
        ModeCase{{"-m", "svc", "-log", "DEBUG"}, false, "svc(BASE)", "", 0},
        ModeCase{{"-m", "svc"},
                 true,
                 "svc(BASE)",
                 "Service error: boom: it broke\n",
                 1},
        ModeCase{
            {"-m", "debug", "-log", "VERBOSE"},
            true,
            "debug(BASE,VERBOSE)",
            "Running in debug mode (Ctrl+C to stop)\nError: boom: it broke\n",
            1},
        ModeCase{{"-m", "install"}, false, "install(BASE)", "", 0},
        ModeCase{{"-m", "install", "-protect-folder"},
                 false,
                 "protect+install(BASE)",
                 "",
                 0},
        ModeCase{{"-protect-folder=true", "-m", "install"},
                 true,
                 "protect+install(BASE)",
                 "Install error: boom: it broke\n",
                 1},
        ModeCase{{"-protect-folder=false", "-m", "install"},
                 false,
                 "install(BASE)",
                 "",
                 0},
        // As the installer passes it: -purge=[PURGE].
        ModeCase{{"-m", "uninstall", "-purge=1"},
                 false,
                 "uninstall+purge(BASE)",
                 "",
                 0},
        ModeCase{
            {"-m", "uninstall", "-purge=0"}, false, "uninstall(BASE)", "", 0},
        ModeCase{{"-m", "install"},
                 true,
                 "install(BASE)",
                 "Install error: boom: it broke\n",
                 1},
        ModeCase{{"-m", "uninstall"},
                 true,
                 "uninstall(BASE)",
                 "Uninstall error: boom: it broke\n",
                 1},
        ModeCase{{"-m", "SVC"},
                 false,
                 "",
                 "Unknown mode: SVC\n" + UsageText(kVersion),
                 1},
        ModeCase{{"-m", "svc "},
                 false,
                 "",
                 "Unknown mode: svc \n" + UsageText(kVersion),
                 1}));

// Exit code 2 is kept for lines that do not parse, apart from the 1 of a failed or unknown mode.
// Requested help uses the same sink but returns 0.
TEST_F(EntryTest, MalformedLineGoesToStandardErrorWithCodeTwo) {
  EXPECT_EQ(Run({"-m"}), 2);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "flag needs an argument: -m\n" + OptionList("zorvane-core"));
  // Without this, the next comparison would also see the text of the first run.
  err_.clear();
  EXPECT_EQ(Run({"-help"}), 0);
  EXPECT_EQ(err_, OptionList("zorvane-core"));
  EXPECT_EQ(calls_, "");
}

}  // namespace
}  // namespace zorvane
