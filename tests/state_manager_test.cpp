/*
 * Pins down how StateManager keeps the Core's record in memory and in one JSON file, down to the
 * bytes written. Changes stay in memory until Save, which goes through a temporary name beside the
 * real one; Load brings the file back. The DecodeState and EncodeState tests cover the text format
 * without a file. Two failures of Load must be told apart: text that is not an object leaves the
 * record untouched, while a field of the wrong type gives an error and the other fields are still
 * taken. A missing file is no error and zeroes the record.
 */
#include "core/state/state_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both names are spelled out here instead of being asked from the manager, so a change of the
// on-disk name fails the tests.
constexpr std::string_view kFileName = "core-state.json";
constexpr std::string_view kTempName = "core-state.json.tmp";

// The file right after a Core start with epoch 3, before any spawn.
constexpr std::string_view kEpochThreeLine =
    R"({"core_epoch":3,"command":{"pid":0,"epoch":0,"version":"",)"
    R"("spawned_at":0},"crash_count":0,"distress":false})";

// A record with every field set, so that "left as it was" is visible.
PersistentState Filled() {
  // The numbers all differ, so a field written or read in another's place shows up as well. The
  // order is core epoch, then the Command's pid, epoch, version and spawn time, then crash count
  // and distress.
  return PersistentState{11, {22, 33, "v44", 55}, 66, true};
}

// The same record as Filled() in its written form. The two must change together, which the
// EncodeState test checks.
constexpr std::string_view kFilledLine =
    R"({"core_epoch":11,"command":{"pid":22,"epoch":33,"version":"v44",)"
    R"("spawned_at":55},"crash_count":66,"distress":true})";

WallTime UnixSeconds(int64_t seconds) {
  return WallTime(std::chrono::seconds(seconds));
}

// Gives each test its own directory, a clock set by hand and a manager on both. Nothing is loaded
// at the start, so a test begins with a zero record and no file.
class StateManagerTest : public ::testing::Test {
 protected:
  std::string FileText() const { return dir_.ReadFile(kFileName); }

  // Loads kFilledLine, so that later loads have a record to leave alone.
  void LoadFilled() {
    dir_.WriteFile(kFileName, kFilledLine);
    // An Error is true when something failed, so ASSERT_FALSE means success here. A failed ASSERT
    // leaves this helper but not the test that called it.
    ASSERT_FALSE(state_.Load());
    ASSERT_EQ(state_.Get(), Filled());
  }

  // The record as a second manager reads it from the directory.
  PersistentState Reloaded() {
    // A separate manager has nothing in memory, so what it returns can only have come from the
    // file. Each call reads the file anew.
    StateManager other(dir_.path(), clock_);
    Error err = other.Load();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_FALSE(err) << err.message();
    return other.Get();
  }

  ScratchDir dir_;
  ManualClock clock_;
  // Must stay below dir_ and clock_: members are built in order of declaration, and this
  // initializer uses both.
  StateManager state_{dir_.path(), clock_};
};

TEST_F(StateManagerTest, FileLivesInTheBaseDirectory) {
  EXPECT_EQ(state_.path(), JoinPath(dir_.path(), kFileName));
}

TEST_F(StateManagerTest, RecordIsZeroUntilLoaded) {
  EXPECT_EQ(state_.Get(), PersistentState());
  EXPECT_EQ(state_.GetEpoch(), 0);
  EXPECT_EQ(state_.GetCommand(), CommandState());
}

// Starts from a filled record to show that Load resets it and does not merely leave a zero one
// alone. The first increment then goes from 0 to 1 and returns the new value.
TEST_F(StateManagerTest, MissingFileZeroesTheRecordAndFirstEpochIsOne) {
  LoadFilled();
  ASSERT_FALSE(RemoveFile(state_.path()));

  ASSERT_FALSE(state_.Load());
  EXPECT_EQ(state_.Get(), PersistentState());

  EXPECT_EQ(state_.IncrementEpoch(), 1);
  ASSERT_FALSE(state_.Save());
  EXPECT_THAT(FileText(), StartsWith(R"({"core_epoch":1,)"));
}

TEST_F(StateManagerTest, MissingDirectoryCountsAsMissingFile) {
  StateManager state(JoinPath(dir_.path(), "not-there"), clock_);
  // Makes the record differ from zero first, otherwise the reset by Load could not be seen.
  state.IncrementEpoch();
  EXPECT_FALSE(state.Load());
  EXPECT_EQ(state.Get(), PersistentState());
}

// Compares whole files, so key order, spacing and a stray newline at the end all count. Three
// increments give the epoch 3 of kEpochThreeLine.
TEST_F(StateManagerTest, WritesTheDocumentedLineByteForByte) {
  for (int i = 0; i < 3; ++i) state_.IncrementEpoch();
  ASSERT_FALSE(state_.Save());
  EXPECT_EQ(FileText(), kEpochThreeLine);

  // The clock is set before SetCommand because the stamp is taken inside that call, not at Save.
  clock_.SetWallTime(UnixSeconds(1'700'000'123));
  state_.SetCommand(4242, 3, "1.2.3");
  state_.IncrementCrashCount();
  state_.SetDistress(true);
  ASSERT_FALSE(state_.Save());
  EXPECT_EQ(FileText(), R"({"core_epoch":3,"command":{"pid":4242,"epoch":3,)"
                        R"("version":"1.2.3","spawned_at":1700000123},)"
                        R"("crash_count":1,"distress":true})");
}

TEST_F(StateManagerTest, ClearedCommandIsWrittenAsZeros) {
  state_.IncrementEpoch();
  state_.SetCommand(77, 1, "2.0");
  ASSERT_FALSE(state_.Save());
  EXPECT_THAT(FileText(), HasSubstr(R"("pid":77)"));

  // Clearing resets the Command's own four fields, its epoch included. The core_epoch next to them
  // stays at 1.
  state_.ClearCommand();
  EXPECT_EQ(state_.GetCommand(), CommandState());
  ASSERT_FALSE(state_.Save());
  EXPECT_EQ(FileText(),
            R"({"core_epoch":1,"command":{"pid":0,"epoch":0,"version":"",)"
            R"("spawned_at":0},"crash_count":0,"distress":false})");
}

// Each step changes the manager and the matching field of the expected record, then compares the
// whole. A side effect on another field would therefore fail at the step that caused it.
TEST_F(StateManagerTest, OperationsChangeOnlyTheirOwnField) {
  LoadFilled();
  PersistentState want = Filled();

  EXPECT_EQ(state_.IncrementEpoch(), 12);
  want.CoreEpoch = 12;
  EXPECT_EQ(state_.Get(), want);
  EXPECT_EQ(state_.GetEpoch(), 12);

  EXPECT_EQ(state_.IncrementCrashCount(), 67);
  want.CrashCount = 67;
  EXPECT_EQ(state_.Get(), want);
  EXPECT_EQ(state_.GetCrashCount(), 67);

  state_.ResetCrashCount();
  want.CrashCount = 0;
  EXPECT_EQ(state_.Get(), want);
  // Counting starts again from zero after the reset, not from the earlier 67. The next whole
  // comparison includes this 1.
  EXPECT_EQ(state_.IncrementCrashCount(), 1);
  want.CrashCount = 1;

  state_.SetDistress(false);
  want.Distress = false;
  EXPECT_EQ(state_.Get(), want);
  EXPECT_FALSE(state_.GetDistress());

  state_.ClearCommand();
  want.Command = CommandState();
  EXPECT_EQ(state_.Get(), want);
}

TEST_F(StateManagerTest, SetCommandStampsTheWallClockOnEveryCall) {
  // The stamp is in whole seconds and the fraction is cut off, not rounded: 1000.999 s is recorded
  // as 1000. A pid of 0 gets a stamp too.
  clock_.SetWallTime(UnixSeconds(1'000) + std::chrono::milliseconds(999));
  state_.SetCommand(0, 5, "");
  EXPECT_EQ(state_.GetCommand(), (CommandState{0, 5, "", 1'000}));

  clock_.SetWallTime(UnixSeconds(1'042));
  state_.SetCommand(900, 5, "1.0");
  EXPECT_EQ(state_.GetCommand(), (CommandState{900, 5, "1.0", 1'042}));

  // Moving time on alone changes nothing; only SetCommand stamps.
  clock_.SetWallTime(UnixSeconds(2'000));
  EXPECT_EQ(state_.GetCommand().SpawnedAt, 1'042);
}

TEST_F(StateManagerTest, VersionIsSetOnlyForTheCommandStillRecorded) {
  clock_.SetWallTime(UnixSeconds(1'000));
  state_.SetCommand(900, 5, "1.0");
  // Time moves on before the version calls, so any stamp they take differs from the 1'000 of
  // SetCommand.
  clock_.SetWallTime(UnixSeconds(1'050));
  struct Case {
    int64_t pid;
    std::string version;
    bool changes;
  } cases[] = {
      {901, "2.0", false},  // another Command
      {0, "2.0", false},    // none
      {900, "1.0", false},  // the same version
      {900, "2.0", true},
  };
  // The order of the cases matters. The one that changes the version comes last, so the refused
  // ones all meet pid 900 with version 1.0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pid) + " " + c.version);
    CommandState before = state_.GetCommand();
    EXPECT_EQ(state_.SetCommandVersion(c.pid, c.version), c.changes);
    if (!c.changes) {
      EXPECT_EQ(state_.GetCommand(), before);
    }
  }
  // The accepted change also brings a new stamp, 1'050 in place of 1'000, while pid and epoch
  // stay. Refused calls left the old stamp, as the comparison with the earlier record showed.
  EXPECT_EQ(state_.GetCommand(), (CommandState{900, 5, "2.0", 1'050}));
  state_.ClearCommand();
  // After ClearCommand the recorded pid is 0, so pid 900 no longer matches and the late version is
  // dropped.
  EXPECT_FALSE(state_.SetCommandVersion(900, "3.0"));
  EXPECT_EQ(state_.GetCommand(), CommandState());
}

TEST_F(StateManagerTest, VersionTextIsEscapedAndReadsBackIdentical) {
  struct Case {
    std::string version;
    std::string_view written;  // the version as it appears in the file
    std::string read_back;
  };
  // Three groups: characters written as escapes though JSON would allow them bare (<, >, & and the
  // two Unicode line separators), characters JSON requires to be escaped, and other UTF-8, which
  // is written as it is.
  const Case kCases[] = {
      {"1.0<beta>&rc", R"("1.0\u003cbeta\u003e\u0026rc")", "1.0<beta>&rc"},
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\u0001")", "a\"b\\c\n\x01"},
      {"sep\xE2\x80\xA8\xE2\x80\xA9", R"("sep\u2028\u2029")",
       "sep\xE2\x80\xA8\xE2\x80\xA9"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      // A byte that is not UTF-8 cannot survive; it comes back as U+FFFD.
      {"bad\xFF", R"("bad\ufffd")", "bad\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.written);
    state_.SetCommand(1, 1, c.version);
    ASSERT_FALSE(state_.Save());
    // The key in front and the comma behind pin the whole string, so extra characters at either
    // end would not slip through.
    EXPECT_THAT(FileText(), HasSubstr(std::string(R"("version":)") +
                                      std::string(c.written) + ","));
    EXPECT_EQ(Reloaded().Command.Version, c.read_back);
  }
}

TEST_F(StateManagerTest, SavedRecordLoadsBackEqual) {
  // Awkward values on purpose: a time before 1970 and both ends of the 64-bit range. Numbers
  // passed through a double would not come back equal, since INT64_MAX has no exact double.
  clock_.SetWallTime(UnixSeconds(-5));
  state_.IncrementEpoch();
  state_.SetCommand(INT64_MAX, INT64_MIN, "v");
  state_.IncrementCrashCount();
  state_.SetDistress(true);
  ASSERT_FALSE(state_.Save());
  EXPECT_EQ(Reloaded(), state_.Get());
  EXPECT_EQ(Reloaded().Command.SpawnedAt, -5);
}

// Text that is not a JSON object changes nothing at all, whether the record
// is still zero or was loaded before.
TEST_F(StateManagerTest, TextThatIsNotAnObjectLeavesTheRecordAlone) {
  struct Case {
    std::string_view text;
    std::string_view error;  // part of the message
  };
  // Two cases break off after a complete core_epoch member, and even that value must not be taken.
  // A bare null is an error here, unlike a null member inside an object.
  const Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"not json", "invalid character"},
      {R"({"core_epoch":5)", "unexpected end of JSON input"},
      {R"({"core_epoch":5,"crash_count":2)", "unexpected end of JSON input"},
      {R"({"core_epoch":5}})", "after top-level value"},
      {R"({"core_epoch":05})", "invalid character"},
      {"[1,2]", "into an object"},
      {"7", "into an object"},
      {"null", "into an object"},
      {R"("core_epoch")", "into an object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // The fixture's manager is filled from the first round on, so the check against a zero record
    // needs a new one each time.
    StateManager fresh(dir_.path(), clock_);
    dir_.WriteFile(kFileName, c.text);
    Error err = fresh.Load();
    EXPECT_THAT(err.message(), HasSubstr(c.error));
    EXPECT_EQ(fresh.Get(), PersistentState());

    // Puts a good file back and loads it before the bad text is written again, so each round
    // starts from the same record.
    LoadFilled();
    dir_.WriteFile(kFileName, c.text);
    err = state_.Load();
    EXPECT_THAT(err.message(), HasSubstr(c.error));
    EXPECT_EQ(state_.Get(), Filled());
  }
}

TEST_F(StateManagerTest, WrongTypeSkipsTheFieldAndTakesTheRest) {
  dir_.WriteFile(kFileName,
                 R"({"core_epoch":"5","command":{"pid":7,"epoch":2,)"
                 R"("version":"v2","spawned_at":99},"crash_count":4,)"
                 R"("distress":true})");
  // An error from Load does not mean that nothing changed: the epoch stays 0, yet the Command, the
  // crash count and distress come from the file.
  Error err = state_.Load();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("core_epoch"));
  EXPECT_EQ(state_.Get(), (PersistentState{0, {7, 2, "v2", 99}, 4, true}));
}

// Integer fields refuse fractions and exponents even when the value is whole, as in 1.0 and 1e3,
// and numbers one past either end of the 64-bit range. A command that is no object leaves its four
// members as they were; a wrong member inside it is named with its path, such as command.pid, and
// costs only itself.
TEST(DecodeStateTest, WrongTypeNamesTheFieldAndLeavesIt) {
  struct Case {
    std::string_view text;
    std::string_view field;  // named in the error
    PersistentState want;
  };
  const Case kCases[] = {
      {R"({"core_epoch":1.0,"crash_count":1})",
       "core_epoch",
       {11, {22, 33, "v44", 55}, 1, true}},
      {R"({"core_epoch":1e3,"distress":false})",
       "core_epoch",
       {11, {22, 33, "v44", 55}, 66, false}},
      {R"({"core_epoch":9223372036854775808,"crash_count":2})",
       "core_epoch",
       {11, {22, 33, "v44", 55}, 2, true}},
      {R"({"crash_count":-9223372036854775809,"core_epoch":3})",
       "crash_count",
       {3, {22, 33, "v44", 55}, 66, true}},
      {R"({"distress":1,"core_epoch":4})",
       "distress",
       {4, {22, 33, "v44", 55}, 66, true}},
      {R"({"command":{"pid":"8","epoch":9}})",
       "command.pid",
       {11, {22, 9, "v44", 55}, 66, true}},
      {R"({"command":{"version":5,"spawned_at":6}})",
       "command.version",
       {11, {22, 33, "v44", 6}, 66, true}},
      {R"({"command":[1],"crash_count":0})",
       "command",
       {11, {22, 33, "v44", 55}, 0, true}},
      {R"({"command":true,"core_epoch":-1})",
       "command",
       {-1, {22, 33, "v44", 55}, 66, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    PersistentState state = Filled();
    Error err = DecodeState(c.text, &state);
    ASSERT_TRUE(err);
    // The quotes around the name tell command from command.pid, since one is the start of the
    // other.
    EXPECT_THAT(err.message(),
                HasSubstr(std::string("\"").append(c.field).append("\"")));
    EXPECT_EQ(state, c.want);
  }
}

// A null counts as absent, for a whole command as well as for a single member. Zero and false are
// real values and do overwrite, so {"crash_count":0} turns 66 into 0.
TEST(DecodeStateTest, MissingAndNullMembersLeaveTheirFields) {
  struct Case {
    std::string_view text;
    PersistentState want;
  };
  const Case kCases[] = {
      {"{}", Filled()},
      {R"({"core_epoch":null,"command":null,"crash_count":null,)"
       R"("distress":null})",
       Filled()},
      {R"({"command":{}})", Filled()},
      {R"({"command":{"pid":null,"version":null,"epoch":1}})",
       {11, {22, 1, "v44", 55}, 66, true}},
      {R"({"crash_count":0})", {11, {22, 33, "v44", 55}, 0, true}},
      {R"({"core_epoch":-2,"distress":false})",
       {-2, {22, 33, "v44", 55}, 66, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    PersistentState state = Filled();
    Error err = DecodeState(c.text, &state);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(state, c.want);
  }
}

TEST(DecodeStateTest, KeysMatchIgnoringCase) {
  struct Case {
    std::string_view text;
    PersistentState want;
  };
  const Case kCases[] = {
      {R"({"CORE_EPOCH":5})", {5, {}, 0, false}},
      {R"({"Core_Epoch":6})", {6, {}, 0, false}},
      {R"({"Command":{"PID":7,"Epoch":8,"VERSION":"x","Spawned_At":9}})",
       {0, {7, 8, "x", 9}, 0, false}},
      {R"({"crash_COUNT":3,"DISTRESS":true})", {0, {}, 3, true}},
      // Keys that differ by more than case are not fields.
      {R"({"core-epoch":5,"coreepoch":6,"core_epoch_":7})", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts from zero, not from Filled(), so a key that was not recognised leaves a plain zero
    // where the value should be.
    PersistentState state;
    Error err = DecodeState(c.text, &state);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(state, c.want);
  }
}

TEST(EncodeStateTest, ZeroRecordWritesEveryKey) {
  EXPECT_EQ(EncodeState(PersistentState()),
            R"({"core_epoch":0,"command":{"pid":0,"epoch":0,"version":"",)"
            R"("spawned_at":0},"crash_count":0,"distress":false})");
  EXPECT_EQ(EncodeState(Filled()), kFilledLine);
}

// What a power cut must not undo: the epoch, the crash count and distress.
// The owned Command's record names a process that a power cut ends.
TEST(MustSurvivePowerCutTest, OnlyTheEpochTheCountAndDistressNeedIt) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(PersistentState&);
    bool want;
  };
  const Case cases[] = {
      {"nothing", [](PersistentState&) {}, false},
      {"pid", [](PersistentState& s) { s.Command.PID = 99; }, false},
      {"whole Command", [](PersistentState& s) { s.Command = {}; }, false},
      {"version", [](PersistentState& s) { s.Command.Version = "9"; }, false},
      {"epoch", [](PersistentState& s) { ++s.CoreEpoch; }, true},
      {"crash count", [](PersistentState& s) { s.CrashCount = 0; }, true},
      {"distress", [](PersistentState& s) { s.Distress = !s.Distress; }, true},
  };
  for (const Case& c : cases) {
    PersistentState next = Filled();
    c.change(next);
    // The record before the change goes first, the one after it second. The crash count case
    // lowers 66 to 0, so a reset matters as much as an increment.
    EXPECT_EQ(MustSurvivePowerCut(Filled(), next), c.want) << c.name;
  }
}

// The same matching as in the DecodeState tests, but through Load and the real file.
TEST_F(StateManagerTest, CaseInsensitiveKeysLoadFromTheFile) {
  dir_.WriteFile(kFileName, R"({"CORE_EPOCH":41,"Crash_Count":2})");
  ASSERT_FALSE(state_.Load());
  EXPECT_EQ(state_.GetEpoch(), 41);
  EXPECT_EQ(state_.GetCrashCount(), 2);
}

// The unknown keys sit at both levels, in the middle and at the end, with nested values that must
// be skipped whole. Save writes from the record alone, so they do not come back.
TEST_F(StateManagerTest, UnknownKeysAreIgnoredAndDroppedByTheNextSave) {
  dir_.WriteFile(kFileName, R"({"core_epoch":5,"extra":{"a":[1,{"b":null}]},)"
                            R"("command":{"pid":1,"epoch":5,"version":"x",)"
                            R"("spawned_at":3,"more":true},"crash_count":2,)"
                            R"("distress":false,"zzz":"\u003c"})");
  ASSERT_FALSE(state_.Load());
  EXPECT_EQ(state_.Get(), (PersistentState{5, {1, 5, "x", 3}, 2, false}));

  ASSERT_FALSE(state_.Save());
  EXPECT_EQ(FileText(),
            R"({"core_epoch":5,"command":{"pid":1,"epoch":5,"version":"x",)"
            R"("spawned_at":3},"crash_count":2,"distress":false})");
}

TEST_F(StateManagerTest, UnreadableFileIsAnErrorAndLeavesTheRecord) {
  LoadFilled();
  // A directory under the file's name exists but cannot be read as a file.
  ASSERT_FALSE(RemoveFile(state_.path()));
  // A directory stands in for an unreadable file because changed permissions would not stop every
  // user from reading.
  std::filesystem::create_directory(dir_.Path(kFileName));

  Error err = state_.Load();
  ASSERT_TRUE(err);
  // The kind matters: a missing file is the case in which Load zeroes the record, so this failure
  // must not pass for one.
  EXPECT_FALSE(err.Is(ErrorKind::kNotFound)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr(state_.path()));
  EXPECT_EQ(state_.Get(), Filled());
}

TEST_F(StateManagerTest, FailedSaveKeepsTheNewRecordForTheNextSave) {
  state_.IncrementEpoch();
  ASSERT_FALSE(state_.Save());
  const std::string before = FileText();

  // The temporary name taken by a directory makes the open fail, as an
  // unwritable directory would, for any user.
  std::filesystem::create_directory(dir_.Path(kTempName));
  // These changes reach memory before the failing Save. Afterwards the file still has epoch 1 and
  // the record epoch 2.
  state_.IncrementEpoch();
  state_.SetCommand(31, 2, "v2");
  Error err = state_.Save();
  ASSERT_TRUE(err);
  // The match ends after the colon, because the system's words for the failure differ between
  // platforms.
  EXPECT_THAT(err.message(), StartsWith("open " + state_.path() + ".tmp: "));
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(state_.GetEpoch(), 2);
  EXPECT_EQ(state_.GetCommand().PID, 31);

  std::filesystem::remove(dir_.Path(kTempName));
  // No change is repeated before this Save; it writes what the failed one left in memory.
  ASSERT_FALSE(state_.Save());
  EXPECT_EQ(Reloaded(), state_.Get());
  EXPECT_EQ(Reloaded().CoreEpoch, 2);
}

TEST_F(StateManagerTest, StaleTemporaryFileIsNeverReadAndIsReplaced) {
  dir_.WriteFile(kTempName, R"({"core_epoch":99,"crash_count":9})");

  // There is no core-state.json yet, so this load counts as a missing file. The 99 in the leftover
  // must not be used in its place.
  ASSERT_FALSE(state_.Load());
  EXPECT_EQ(state_.Get(), PersistentState());

  dir_.WriteFile(kFileName, kEpochThreeLine);
  ASSERT_FALSE(state_.Load());
  EXPECT_EQ(state_.GetEpoch(), 3);
  EXPECT_EQ(state_.GetCrashCount(), 0);

  state_.IncrementEpoch();
  ASSERT_FALSE(state_.Save());
  // A save that succeeds leaves nothing under the temporary name. The crash count of 9 from the
  // leftover must not turn up in the result either.
  EXPECT_FALSE(dir_.Exists(kTempName));
  EXPECT_THAT(FileText(), StartsWith(R"({"core_epoch":4,)"));
  EXPECT_EQ(Reloaded().CrashCount, 0);
}

// Whatever lies under the temporary name is removed, never written through:
// a link there, to a file or to nothing yet, leaves its target alone.
TEST_F(StateManagerTest, LinkUnderTheTemporaryNameIsNeverFollowed) {
  // A second directory, so that a write through the link would show outside the manager's own.
  ScratchDir elsewhere;
  elsewhere.WriteFile("victim", "keep");
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"to a file", elsewhere.Path("victim")},
      {"to nothing yet", elsewhere.Path("made-by-link")},
  };
  // The second target does not exist, because opening a dangling link for writing can create the
  // file it points to. The check for made-by-link covers that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::create_symlink(c.target, dir_.Path(kTempName), ec);
    // Some systems, Windows among them, may refuse links to ordinary users. The test is then
    // skipped, not failed.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    state_.IncrementEpoch();

    ASSERT_FALSE(state_.Save());

    EXPECT_EQ(elsewhere.ReadFile("victim"), "keep");
    EXPECT_FALSE(elsewhere.Exists("made-by-link"));
    // If the link itself were moved to the final name, the state file would be a link from then
    // on.
    EXPECT_FALSE(std::filesystem::is_symlink(dir_.Path(kFileName)));
    EXPECT_FALSE(dir_.Exists(kTempName));
    EXPECT_EQ(Reloaded(), state_.Get());
  }
}

// A file far larger than any record is not ours: it is refused like a
// corrupt one, without being read whole, and the record stays as it was.
TEST_F(StateManagerTest, FileLargerThanOneMebibyteIsUnreadable) {
  constexpr size_t kLimit = 1 << 20;
  // Valid JSON of exactly `size` bytes that sets the epoch to 5.
  auto padded = [](size_t size) {
    const std::string head = R"({"core_epoch":5,"pad":")";
    const std::string tail = R"("})";
    // Head and tail take 23 and 2 bytes, so the limit of 1048576 leaves 1048551 for the padding.
    // The unknown key pad is ignored by the load.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };

  // Exactly at the limit still loads; one byte more is refused. Together the two cases fix the
  // comparison as "larger than".
  dir_.WriteFile(kFileName, padded(kLimit));
  ASSERT_FALSE(state_.Load());
  EXPECT_EQ(state_.GetEpoch(), 5);

  dir_.WriteFile(kFileName, padded(kLimit + 1));
  StateManager fresh(dir_.path(), clock_);
  Error err = fresh.Load();
  EXPECT_EQ(err.message(),
            "read " + fresh.path() + ": larger than 1048576 bytes");
  EXPECT_EQ(fresh.Get(), PersistentState());

  LoadFilled();
  dir_.WriteFile(kFileName, padded(4 * kLimit));
  EXPECT_TRUE(state_.Load());
  EXPECT_EQ(state_.Get(), Filled());
}

// Saves race with changes from other threads. Each thread ends with a save,
// so the last save to run carries every change: the file must equal the
// final record, and every save must have written a whole one.
TEST_F(StateManagerTest, ConcurrentChangesAndSavesLeaveAConsistentFile) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so the counts need no lock. They are read after the join.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 1; i <= kRounds; ++i) {
        // Ids do not repeat between threads, as 20 rounds stay below the step of 1000: thread 2 in
        // round 7 uses 2007. Pid, epoch and version all derive from it, so a Command mixed from
        // two threads gives itself away.
        const int64_t id = t * 1000 + i;
        state_.SetCommand(id, id, std::string("v").append(std::to_string(id)));
        state_.IncrementCrashCount();
        if (i % 3 == 0) state_.SetDistress(t % 2 == 0);
        if (state_.Save()) ++failures[t];
        // Another thread may have replaced the Command by now, so the check asks whether its parts
        // belong together, not whether it is this thread's.
        const CommandState command = state_.GetCommand();
        if (command.PID != command.Epoch ||
            command.Version !=
                std::string("v").append(std::to_string(command.PID))) {
          ++failures[t];
        }
      }
    });
  }
  // Every thread must be done before the file is compared with the record, or a later change could
  // still move either one.
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  PersistentState on_disk;
  Error err = DecodeState(FileText(), &on_disk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(on_disk, state_.Get());
  // 4 threads with 20 rounds each give 80, so an increment lost to a race would show here.
  EXPECT_EQ(on_disk.CrashCount, kThreads * kRounds);
  EXPECT_EQ(on_disk.Command.Version, "v" + std::to_string(on_disk.Command.PID));
  EXPECT_FALSE(dir_.Exists(kTempName));
}

}  // namespace
}  // namespace zorvane
