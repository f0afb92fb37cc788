/*
 * Runs a BinarySwapper on real files in a scratch directory and checks the files left under the
 * three names, the returned error and the log lines. A test lays out a starting set with Put,
 * calls an operation, often through Run, and reads the set back with Look. The logger writes into
 * the fixture's lines_, which Logged trims and Expected turns table rows into matchers for. Tests
 * that loop over cases on the fixture's swapper empty its directory before each one, since Put
 * only adds files. POSIX-only tests cover failed directory syncs, ownership and mode, and symbolic
 * links.
 */
#include "core/swap/binary_swapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/log_level.h"
#include "core/logging/log_sink.h"
#include "core/logging/logger.h"
#include "core/logging/quote.h"
#include "platform/file.h"
#include "tests/support/scratch_dir.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/no_free_descriptors.h"
#endif

namespace zorvane {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

const std::string kCurrent = "zorvane-command" + std::string(kExeSuffix);
const std::string kPrevious = "zorvane-command.old" + std::string(kExeSuffix);
const std::string kStaged = "zorvane-command.new" + std::string(kExeSuffix);

// Stands in a file's place for a directory with something in it, which
// neither a rename onto it nor a deletion can get rid of.
constexpr std::string_view kBlocker = "<dir>";

// The logger takes ownership of its sink, so the captured lines live in a vector outside it, where
// the test can still read them.
class CapturingSink final : public LogSink {
 public:
  explicit CapturingSink(std::vector<std::string>* lines) : lines_(lines) {}
  Error Write(std::string_view line) override {
    // Copies the text, since a view says nothing about how long its characters last.
    lines_->emplace_back(line);
    return {};
  }

 private:
  // Not owned; the vector must outlive the logger that holds this sink.
  std::vector<std::string>* lines_;
};

// What lies under the three names: a build's content, kBlocker, or empty
// for absence.
struct Files {
  std::string current;
  std::string previous;
  std::string staged;

  // Compares all three names, so a check on the result also notices a change to a file the
  // operation should have left alone.
  friend bool operator==(const Files&, const Files&) = default;
  // Used by gtest in failure messages; a set with only a current build prints as "{current
  // build-1, previous -, staged -}".
  friend std::ostream& operator<<(std::ostream& os, const Files& f) {
    auto show = [](const std::string& s) { return s.empty() ? "-" : s; };
    return os << "{current " << show(f.current) << ", previous "
              << show(f.previous) << ", staged " << show(f.staged) << "}";
  }
};

// A log line as its message pieces read before they are put together:
// {C}, {P} and {S} stand for the three full paths. A `prefix` line ends in
// a system message that is not compared.
struct LogExpectation {
  LogLevel level;
  // Points at the string literals of the tables, so copying an expectation stays cheap and valid.
  std::string_view text;
  // When false the whole line must match, including its closing quote and line end.
  bool prefix = false;
};

// Names an operation as data, so that one table can mix them; Run turns the name into the call.
enum class Op { kSwap, kRollback, kComplete, kRestore, kCleanup };

class BinarySwapperTest : public ::testing::Test {
 protected:
  // The sink gets a pointer to lines_ and the swapper gets logger_ and the directory, so all of
  // these must be built first. The kDebug level lets the debug lines through that the tables
  // expect.
  BinarySwapperTest()
      : logger_(LogLevel::kDebug, std::make_unique<CapturingSink>(&lines_)),
        swapper_(logger_, dir_.path()) {}

  // An empty entry creates nothing and also deletes nothing: call this on an empty directory, or
  // files of an earlier case stay behind.
  void Put(const Files& files) {
    put(kCurrent, files.current);
    put(kPrevious, files.previous);
    put(kStaged, files.staged);
  }

  // The inverse of Put: after Put on an empty directory, Look returns the same three values.
  Files Look() const {
    return Files{look(kCurrent), look(kPrevious), look(kStaged)};
  }

  // `text` with {C}, {P} and {S} replaced by the full paths.
  std::string Fill(std::string_view text) const {
    const BinaryPaths paths = swapper_.Paths();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // Near the end of the text substr returns fewer than three characters, which simply does not
      // match, so no bounds check is needed.
      if (text.substr(i, 3) == "{C}") {
        out += paths.current;
      } else if (text.substr(i, 3) == "{P}") {
        out += paths.previous;
      } else if (text.substr(i, 3) == "{S}") {
        out += paths.staged;
      } else {
        out += text[i];
        // An ordinary character has been copied alone; going on here avoids the extra step that a
        // placeholder needs.
        continue;
      }
      // Together with the loop's own ++i this skips the placeholder's three characters. "remove
      // {C}: " becomes "remove ", the path, then ": ".
      i += 2;
    }
    return out;
  }

  // The logged lines from the level on, the timestamp cut off.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      const size_t at = line.find(" level=");
      // The + 1 drops the blank, so the result starts with "level=". A line without a level is
      // kept whole, so that it shows up in the mismatch.
      out.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    return out;
  }

  // Builds one matcher per expected line, in order, for ElementsAreArray: a prefix match where a
  // system message ends the line, equality otherwise.
  std::vector<Matcher<std::string>> Expected(
      const std::vector<LogExpectation>& logs) const {
    std::vector<Matcher<std::string>> out;
    for (const LogExpectation& log : logs) {
      // Placeholders are filled in before quoting, so that whatever Quoted does to a path is done
      // to the expected line too.
      std::string line = "level=" + std::string(LevelWord(log.level)) +
                         " msg=" + Quoted(Fill(log.text));
      if (log.prefix) {
        // The real line goes on with the system's message at this point, so a quote here would
        // never match.
        line.pop_back();  // the closing quote
        out.push_back(StartsWith(line));
      } else {
        // A plain string converts to an equality matcher; the line end is part of what the sink
        // receives.
        out.push_back(line + "\n");
      }
    }
    return out;
  }

  // The swap takes the staged file as its source here; a test that needs another source calls
  // AtomicSwap itself.
  Error Run(Op op) {
    switch (op) {
      case Op::kSwap:
        return swapper_.AtomicSwap(swapper_.Paths().staged);
      case Op::kRollback:
        return swapper_.Rollback();
      case Op::kComplete:
        return swapper_.CompleteNewInstall();
      case Op::kRestore:
        return swapper_.EmergencyRestore();
      case Op::kCleanup:
        // CleanupOld hands back no error, so success is returned for it and a failed deletion can
        // be seen only in the log and the files.
        swapper_.CleanupOld();
        return {};
    }
    // The cases above all return; this serves only a value outside the enumerators.
    return {};
  }

  // The order of these four members matters. Members are built from top to bottom and destroyed in
  // reverse, so the directory and the vector exist before the logger and the swapper use them and
  // go away after both.
  ScratchDir dir_;
  std::vector<std::string> lines_;
  Logger logger_;
  BinarySwapper swapper_;

 private:
  void put(const std::string& name, const std::string& content) {
    // Absence is written as "", so a file of zero length cannot be expressed: look would report it
    // just like no file.
    if (content.empty()) return;
    if (content == kBlocker) {
      std::filesystem::create_directory(dir_.Path(name));
      // The file inside is what makes the directory a blocker; an empty directory could be removed
      // by a plain deletion.
      dir_.WriteFile(name + "/inside", "x");
    } else {
      dir_.WriteFile(name, content);
    }
  }

  // Both queries follow symbolic links: a link to a file reads as that file's content, and a
  // dangling link as absent. Tests about links therefore ask is_symlink as well.
  std::string look(const std::string& name) const {
    const std::filesystem::path path = dir_.Path(name);
    // Has to come before the existence check, which is true for a directory too and would lead to
    // reading it as a file.
    if (std::filesystem::is_directory(path)) return std::string(kBlocker);
    if (!std::filesystem::exists(path)) return "";
    return dir_.ReadFile(name);
  }
};

TEST_F(BinarySwapperTest, PathsAreTheThreeNamesInTheBaseDirectory) {
  const BinaryPaths paths = swapper_.Paths();
  EXPECT_EQ(paths.current, JoinPath(dir_.path(), kCurrent));
  EXPECT_EQ(paths.previous, JoinPath(dir_.path(), kPrevious));
  EXPECT_EQ(paths.staged, JoinPath(dir_.path(), kStaged));
#if defined(_WIN32)
  // The names are spelled out here because the expectations above share their constants with the
  // rest of the tests, and a mistake in those would go unnoticed.
  EXPECT_THAT(paths.current, testing::EndsWith("\\zorvane-command.exe"));
  EXPECT_THAT(paths.previous, testing::EndsWith("\\zorvane-command.old.exe"));
  EXPECT_THAT(paths.staged, testing::EndsWith("\\zorvane-command.new.exe"));
#else
  EXPECT_THAT(paths.current, testing::EndsWith("/zorvane-command"));
  EXPECT_THAT(paths.previous, testing::EndsWith("/zorvane-command.old"));
  EXPECT_THAT(paths.staged, testing::EndsWith("/zorvane-command.new"));
#endif
}

TEST_F(BinarySwapperTest, InspectBinariesReportsEachFile) {
  // The three low bits of mask choose the files, which gives all eight combinations. Mask 5 is
  // binary 101: current and staged exist, previous does not.
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    // A new directory for each mask, so that no file of the former round is counted.
    ScratchDir dir;
    BinarySwapper swapper(logger_, dir.path());
    if (mask & 1) dir.WriteFile(kCurrent, "build-1");
    if (mask & 2) dir.WriteFile(kPrevious, "build-0");
    if (mask & 4) dir.WriteFile(kStaged, "build-2");
    const BinaryPresence presence = swapper.InspectBinaries();
    EXPECT_EQ(presence.current, (mask & 1) != 0);
    EXPECT_EQ(presence.previous, (mask & 2) != 0);
    EXPECT_EQ(presence.staged, (mask & 4) != 0);
  }
  // These swappers share the fixture's logger, so a line logged by an inspection would have landed
  // here.
  EXPECT_TRUE(lines_.empty());
}

// Every operation from every interesting set of files: the files after it,
// its error and its log lines.
TEST_F(BinarySwapperTest, StateTable) {
  using L = LogLevel;
  // How the returned error is compared: none at all, the whole message, or its beginning when the
  // system's own text follows.
  enum Match { kOk, kExact, kPrefix };
  struct Case {
    std::string_view name;
    Op op;
    Files before;
    Files after;
    Match match;
    std::string_view error;
    std::vector<LogExpectation> logs;
  };
  const LogExpectation kMoveCurrent{L::kDebug, "[CORE] Moving {C} → {P}"};
  const LogExpectation kMoveStaged{L::kDebug, "[CORE] Moving {S} → {C}"};
  const LogExpectation kSwapDone{L::kInfo, "[CORE] Binary swap complete"};
  const LogExpectation kSwapFailed{
      L::kWarning, "[CORE] Swap failed, attempting restore from .old"};
  const LogExpectation kRemoving{L::kDebug,
                                 "[CORE] Removing failed binary: {C}"};
  const LogExpectation kRollingBack{L::kInfo, "[CORE] Rolling back: {P} → {C}"};
  // Each row gives the full state before and after, so side effects show. In "swap of a missing
  // source restores the backup", build-1 first replaces build-0 as previous, the install fails,
  // and build-1 moves back: current is build-1 again, but build-0 is gone. Completing an install,
  // unlike a swap, makes no backup, so there build-0 stays as previous and build-1 is lost.
  const Case kCases[] = {
      {"swap backs up current",
       Op::kSwap,
       {"build-1", "", "build-2"},
       {"build-2", "build-1", ""},
       kOk,
       "",
       {kMoveCurrent, kMoveStaged, kSwapDone}},
      {"swap keeps one fallback generation",
       Op::kSwap,
       {"build-1", "build-0", "build-2"},
       {"build-2", "build-1", ""},
       kOk,
       "",
       {kMoveCurrent, kMoveStaged, kSwapDone}},
      {"swap without current leaves previous alone",
       Op::kSwap,
       {"", "build-0", "build-2"},
       {"build-2", "build-0", ""},
       kOk,
       "",
       {kMoveStaged, kSwapDone}},
      {"swap into an empty directory",
       Op::kSwap,
       {"", "", "build-2"},
       {"build-2", "", ""},
       kOk,
       "",
       {kMoveStaged, kSwapDone}},
      {"swap of a missing source restores the backup",
       Op::kSwap,
       {"build-1", "build-0", ""},
       {"build-1", "", ""},
       kPrefix,
       "failed to install new binary: rename {S} {C}: ",
       {kMoveCurrent, kMoveStaged, kSwapFailed}},
      {"swap of a missing source without current restores the older build",
       Op::kSwap,
       {"", "build-0", ""},
       {"build-0", "", ""},
       kPrefix,
       "failed to install new binary: rename {S} {C}: ",
       {kMoveStaged, kSwapFailed}},
      {"swap of a missing source with nothing to restore",
       Op::kSwap,
       {"", "", ""},
       {"", "", ""},
       kPrefix,
       "failed to install new binary: rename {S} {C}: ",
       {kMoveStaged}},
      {"swap whose backup fails touches nothing else",
       Op::kSwap,
       {"build-1", std::string(kBlocker), "build-2"},
       {"build-1", std::string(kBlocker), "build-2"},
       kPrefix,
       "failed to backup current binary: rename {C} {P}: ",
       {kMoveCurrent}},
      {"rollback without previous",
       Op::kRollback,
       {"build-2", "", "build-3"},
       {"build-2", "", "build-3"},
       kExact,
       "cannot rollback: {P} does not exist",
       {}},
      {"rollback deletes current and renames previous",
       Op::kRollback,
       {"build-2", "build-1", "build-3"},
       {"build-1", "", "build-3"},
       kOk,
       "",
       {kRemoving, kRollingBack}},
      {"rollback without current skips the deletion",
       Op::kRollback,
       {"", "build-1", ""},
       {"build-1", "", ""},
       kOk,
       "",
       {kRollingBack}},
      {"rollback goes on after a failed deletion, returning the rename error",
       Op::kRollback,
       {std::string(kBlocker), "build-1", ""},
       {std::string(kBlocker), "build-1", ""},
       kPrefix,
       "rename {P} {C}: ",
       {kRemoving,
        {L::kWarning, "[CORE] Failed to remove binary: remove {C}: ", true},
        kRollingBack}},
      {"complete install without staged",
       Op::kComplete,
       {"", "build-1", ""},
       {"", "build-1", ""},
       kExact,
       "cannot complete install: {S} does not exist",
       {}},
      {"complete install replaces current",
       Op::kComplete,
       {"build-1", "build-0", "build-2"},
       {"build-2", "build-0", ""},
       kOk,
       "",
       {{L::kInfo, "[CORE] Completing interrupted upgrade: {S} → {C}"}}},
      {"complete install after a swap cut short",
       Op::kComplete,
       {"", "build-1", "build-2"},
       {"build-2", "build-1", ""},
       kOk,
       "",
       {{L::kInfo, "[CORE] Completing interrupted upgrade: {S} → {C}"}}},
      {"complete install whose rename fails",
       Op::kComplete,
       {std::string(kBlocker), "", "build-2"},
       {std::string(kBlocker), "", "build-2"},
       kPrefix,
       "rename {S} {C}: ",
       {{L::kInfo, "[CORE] Completing interrupted upgrade: {S} → {C}"}}},
      {"emergency restore without previous",
       Op::kRestore,
       {"", "", "build-2"},
       {"", "", "build-2"},
       kExact,
       "cannot emergency restore: {P} does not exist",
       {}},
      {"emergency restore into a missing current",
       Op::kRestore,
       {"", "build-1", ""},
       {"build-1", "", ""},
       kOk,
       "",
       {{L::kWarning, "[CORE] Emergency restore: {P} → {C}"}}},
      {"emergency restore replaces current",
       Op::kRestore,
       {"build-2", "build-1", "build-3"},
       {"build-1", "", "build-3"},
       kOk,
       "",
       {{L::kWarning, "[CORE] Emergency restore: {P} → {C}"}}},
      {"cleanup without previous logs nothing",
       Op::kCleanup,
       {"build-2", "", "build-3"},
       {"build-2", "", "build-3"},
       kOk,
       "",
       {}},
      {"cleanup deletes previous",
       Op::kCleanup,
       {"build-2", "build-1", ""},
       {"build-2", "", ""},
       kOk,
       "",
       {{L::kDebug, "[CORE] Cleaning up old binary: {P}"}}},
      {"cleanup that cannot delete keeps the file",
       Op::kCleanup,
       {"build-2", std::string(kBlocker), ""},
       {"build-2", std::string(kBlocker), ""},
       kOk,
       "",
       {{L::kDebug, "[CORE] Cleaning up old binary: {P}"},
        {L::kDebug,
         "[CORE] Could not delete .old.exe (will retry on next restart): "
         "remove {P}: ",
         true}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied and made again under the same path, because swapper_ is bound to
    // that path for the whole test.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    lines_.clear();
    Put(c.before);

    Error err = Run(c.op);

    // Checked before the error, so a wrong result on disk is reported even where the ASSERT below
    // ends the test.
    EXPECT_EQ(Look(), c.after);
    switch (c.match) {
      case kOk:
        EXPECT_FALSE(err) << err.message();
        break;
      case kExact:
        EXPECT_EQ(err.message(), Fill(c.error));
        break;
      case kPrefix:
        ASSERT_TRUE(err);
        EXPECT_THAT(err.message(), StartsWith(Fill(c.error)));
        // The message must be longer than the prefix: an error that stops after ": " without the
        // system's reason fails.
        EXPECT_GT(err.message().size(), Fill(c.error).size());
        break;
    }
    // Number and order of the lines count as well, so a row with no logs demands silence.
    EXPECT_THAT(Logged(), ElementsAreArray(Expected(c.logs)));
  }
}

TEST_F(BinarySwapperTest, ArrowIsOneBlankUnicodeArrowOneBlank) {
  Put({"build-1", "", "build-2"});
  ASSERT_FALSE(swapper_.AtomicSwap(swapper_.Paths().staged));
  ASSERT_EQ(lines_.size(), 3u);
  // The UTF-8 bytes of U+2192, given as escapes so that the check does not depend on how the
  // source file is encoded.
  EXPECT_THAT(lines_[0], HasSubstr(" \xE2\x86\x92 "));
  // Looks at the raw lines and not at Logged, which would cut off the timestamp tested here.
  EXPECT_THAT(lines_[0], StartsWith("time=\""));
  EXPECT_THAT(lines_[0], HasSubstr(" level=debug msg=\"[CORE] Moving "));
  EXPECT_THAT(
      lines_[2],
      testing::EndsWith(" level=info msg=\"[CORE] Binary swap complete\"\n"));
}

#if !defined(_WIN32)
// A rename that took effect but whose directory could not be synced (here
// the process has no descriptor left to open the directory with) has put the
// files where the operation wants them: it counts as done, with a warning.
TEST_F(BinarySwapperTest, ARenameThatCouldNotBeSyncedCountsAsDone) {
  struct Case {
    Op op;
    Files before;
    Files after;
    // The warnings expected, one for each rename. A swap with a current build makes two: current
    // to previous, then staged to current.
    int renames;
  };
  // Rollback and restore start without a current build, so the single rename is the only change
  // they make.
  const Case cases[] = {
      {Op::kSwap, {"build-1", "", "build-2"}, {"build-2", "build-1", ""}, 2},
      {Op::kRollback, {"", "build-1", ""}, {"build-1", "", ""}, 1},
      {Op::kComplete, {"build-1", "", "build-2"}, {"build-2", "", ""}, 1},
      {Op::kRestore, {"", "build-1", ""}, {"build-1", "", ""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    // UndefinedBehaviorSanitizer checks a virtual call's target the first
    // time it meets its type, and the check needs descriptors of its own:
    // the logger's calls are made once before the limit.
    logger_.LogDebug("before the limit");
    // Drops the warm-up line just logged.
    lines_.clear();
    // The files must be written before the limit, since creating them takes descriptors.
    Put(c.before);

    Error err;
    {
      // Lives only for this block: Look needs descriptors again to read the files afterwards.
      NoFreeDescriptors limit;
      // If the limit did not take hold, the syncs could succeed and the count of warnings would
      // say nothing.
      ASSERT_TRUE(limit.active());
      err = Run(c.op);
    }

    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(Look(), c.after);
    const std::string warning =
        "level=warning msg=\"[CORE] Moved " + dir_.path();
    const std::string reason =
        " but could not make it durable: sync directory " + dir_.path() + ": ";
    int warnings = 0;
    for (const std::string& line : Logged()) {
      // rfind with position 0 can match only at the start of the line, which makes this a test for
      // a prefix.
      if (line.rfind(warning, 0) == 0) {
        EXPECT_THAT(line, HasSubstr(reason));
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.renames);
  }
}
#endif

// A swap from a source outside the three names, and the round trip of a
// swap and a rollback: the build that was current comes back.
TEST_F(BinarySwapperTest, SwapThenRollbackBringsTheFormerBuildBack) {
  Put({"build-1", "", ""});
  // Not one of the three names, but in the same scratch directory, so the rename stays within one
  // file system.
  const std::string elsewhere = dir_.Path("download.bin");
  dir_.WriteFile("download.bin", "build-2");

  ASSERT_FALSE(swapper_.AtomicSwap(elsewhere));
  EXPECT_EQ(Look(), (Files{"build-2", "build-1", ""}));
  // The source is moved, not copied.
  EXPECT_FALSE(dir_.Exists("download.bin"));

  ASSERT_FALSE(swapper_.Rollback());
  EXPECT_EQ(Look(), (Files{"build-1", "", ""}));

  // The first rollback used up the only backup, so a second one has to refuse and leave the
  // restored build in place.
  Error err = swapper_.Rollback();
  EXPECT_EQ(err.message(), Fill("cannot rollback: {P} does not exist"));
  EXPECT_EQ(Look(), (Files{"build-1", "", ""}));
}

// The path an update names comes over the pipe. What must not be installed
// is refused before anything moves, and the running build stays current.
TEST_F(BinarySwapperTest, StageUpdateRefusesWhatMustNotBeInstalled) {
  ScratchDir elsewhere;
  elsewhere.WriteFile("decoy", "decoy-build");
  elsewhere.WriteFile("target", "linked-build");
  std::filesystem::create_directory(elsewhere.Path("folder"));
  // Creating a link can be refused, for example on Windows without the privilege. The error is
  // kept here instead of thrown, and the link case is then left out.
  std::error_code no_links;
  std::filesystem::create_symlink(elsewhere.Path("target"),
                                  elsewhere.Path("link"), no_links);
  struct Case {
    const char* name;
    std::string source;
    std::string message;  // empty: kNotFound
  };
  // The NUL case passes its length explicitly, since a string built from the bare literal would
  // end at the first NUL and be empty.
  std::vector<Case> cases = {
      // The system would read "decoy\0.txt" as "decoy".
      {"NUL byte", elsewhere.Path("decoy") + std::string("\0.txt", 5),
       "stage " + elsewhere.Path("decoy") +
           "\\0.txt: path contains a NUL byte"},
      {"directory", elsewhere.Path("folder"),
       "update binary " + elsewhere.Path("folder") + " is not a regular file"},
      {"missing", elsewhere.Path("missing"), ""},
  };
  if (!no_links) {
    cases.push_back(
        {"symbolic link", elsewhere.Path("link"),
         "update binary " + elsewhere.Path("link") + " is a symbolic link"});
  }
  Put({"build-1", "", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = swapper_.StageUpdate(c.source);
    ASSERT_TRUE(err);
    // The text for an absent file is left open, so this case is checked by the error's kind.
    if (c.message.empty()) {
      EXPECT_TRUE(err.Is(ErrorKind::kNotFound)) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.message);
    }
    // Nothing was staged, and the refused sources keep their content as well.
    EXPECT_EQ(Look(), (Files{"build-1", "", ""}));
    EXPECT_EQ(elsewhere.ReadFile("decoy"), "decoy-build");
    EXPECT_EQ(elsewhere.ReadFile("target"), "linked-build");
  }
  if (!no_links) {
    // Asks about the link itself, which a refusal must neither move nor replace.
    EXPECT_TRUE(std::filesystem::is_symlink(elsewhere.Path("link")));
  }
}

TEST_F(BinarySwapperTest, StageUpdateMovesTheNewBuildToTheStagedName) {
  Put({"build-1", "", ""});
  dir_.WriteFile("download.bin", "build-2");

  ASSERT_FALSE(swapper_.StageUpdate(dir_.Path("download.bin")));
  // Staging leaves the current build alone; only a later swap or completed install makes the new
  // one current.
  EXPECT_EQ(Look(), (Files{"build-1", "", "build-2"}));
  EXPECT_FALSE(dir_.Exists("download.bin"));

  // Already staged: nothing to move.
  ASSERT_FALSE(swapper_.StageUpdate(swapper_.Paths().staged));
  EXPECT_EQ(Look(), (Files{"build-1", "", "build-2"}));
  // Covers both calls above: staging succeeds without a log line.
  EXPECT_THAT(Logged(), ::testing::IsEmpty());
}

#if !defined(_WIN32)
// The Core runs the current build, as root when it is a service: a build
// that becomes current is the Core's own and writable by it alone, whoever
// owned it before.
TEST_F(BinarySwapperTest, InstalledBuildBecomesTheCoresOwn) {
  // Only root can give the file to another user. Under any other account the build already belongs
  // to the right owner, and the mode is what this test really checks.
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  // The two operations that make a staged build current.
  for (Op op : {Op::kSwap, Op::kComplete}) {
    SCOPED_TRACE(static_cast<int>(op));
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    Put({"build-1", "", "build-2"});
    const std::string staged = swapper_.Paths().staged;
    // Set with chmod because the umask would take bits away from a mode given at creation.
    ASSERT_EQ(::chmod(staged.c_str(), 0777), 0);
    if (root) {
      ASSERT_EQ(::chown(staged.c_str(), kNobody, kNobody), 0);
    }

    Error err = Run(op);

    ASSERT_FALSE(err) << err.message();
    struct stat st;
    // lstat describes the name itself, so a link here would not pass as the file it points to.
    ASSERT_EQ(::lstat(swapper_.Paths().current.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    // The mask keeps the set-user-ID, set-group-ID and sticky bits in the comparison, so 0755 also
    // means that none of them is set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

// A link that took the staged build's place after it was checked is never
// installed: the swap fails like a failed install and puts the former build
// back; an interrupted install is not completed.
TEST_F(BinarySwapperTest, ALinkThatBecameCurrentIsNeverInstalled) {
  ScratchDir elsewhere;
  elsewhere.WriteFile("target", "linked-build");
  struct Case {
    Op op;
    Files after;
    std::vector<LogExpectation> logs;
  };
  // In the swap, build-1 moves to previous, the link moves to current and is rejected, and build-1
  // moves back. The interrupted install has no backup to return to, so all three names end up
  // empty.
  const Case cases[] = {
      {Op::kSwap,
       {"build-1", "", ""},
       {{LogLevel::kDebug, "[CORE] Moving {C} \u2192 {P}"},
        {LogLevel::kDebug, "[CORE] Moving {S} \u2192 {C}"},
        {LogLevel::kWarning,
         "[CORE] Swap failed, attempting restore from .old"}}},
      {Op::kComplete,
       {"", "", ""},
       {{LogLevel::kInfo,
         "[CORE] Completing interrupted upgrade: {S} \u2192 {C}"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    lines_.clear();
    // The staged name stays free here, because the link created next takes it.
    Put({c.op == Op::kSwap ? "build-1" : "", "", ""});
    ASSERT_EQ(::symlink(elsewhere.Path("target").c_str(),
                        swapper_.Paths().staged.c_str()),
              0);

    Error err = Run(c.op);

    // The message names current, not staged: the check that fails here looks at the file after the
    // rename, where nobody can exchange it under the staged name any more.
    std::string expected = Fill("stat {C}: not a regular file");
    if (c.op == Op::kSwap)
      expected = "failed to install new binary: " + expected;
    EXPECT_EQ(err.message(), expected);
    EXPECT_EQ(Look(), c.after);
    EXPECT_FALSE(std::filesystem::is_symlink(swapper_.Paths().current));
    EXPECT_THAT(Logged(), ElementsAreArray(Expected(c.logs)));
    // Rejecting the link must not reach through it to the file it points to.
    EXPECT_EQ(elsewhere.ReadFile("target"), "linked-build");
  }
}
#endif

}  // namespace
}  // namespace zorvane
