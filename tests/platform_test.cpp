/*
 * Checks paths, quoting, digests, files and processes of the platform layer, mostly against the
 * real system. The path and quoting tests only compare strings, while each file test works in a
 * scratch directory of its own. Calls that return an Error yield true on failure, so ASSERT_FALSE
 * around them means success; AliasForReplacement is the other way round and returns true when the
 * alias was made. Tests that start a child process must end it with Terminate and then Wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/sha256_file.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::StartsWith;

// Joining also cleans the result: doubled separators, "." and "name/.." disappear, and the root
// keeps its separator. On Windows forward slashes become backslashes and the two leading ones of a
// share are kept.
TEST(PathTest, JoinsAndCleans) {
#if defined(_WIN32)
  EXPECT_EQ(JoinPath("C:\\Agent", "core.log"), "C:\\Agent\\core.log");
  EXPECT_EQ(JoinPath("C:\\Agent\\", "core.log"), "C:\\Agent\\core.log");
  EXPECT_EQ(JoinPath("C:/Agent/./x/..", "a"), "C:\\Agent\\a");
  EXPECT_EQ(JoinPath("C:\\", "a"), "C:\\a");
  EXPECT_EQ(JoinPath("\\\\server\\share", "a"), "\\\\server\\share\\a");
  EXPECT_EQ(DirName("C:\\Agent\\zorvane-core.exe"), "C:\\Agent");
  EXPECT_EQ(DirName("C:\\zorvane-core.exe"), "C:\\");
  EXPECT_EQ(BaseName("C:\\Agent\\zorvane-core.exe"), "zorvane-core.exe");
#else
  EXPECT_EQ(JoinPath("/opt/zv", "core.log"), "/opt/zv/core.log");
  EXPECT_EQ(JoinPath("/opt//zv/", "core.log"), "/opt/zv/core.log");
  EXPECT_EQ(JoinPath("/opt/./zv/x/..", "a"), "/opt/zv/a");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("/..", "a"), "/a");
  EXPECT_EQ(DirName("/opt/zv/zorvane-core"), "/opt/zv");
  EXPECT_EQ(DirName("/zorvane-core"), "/");
  EXPECT_EQ(BaseName("/opt/zv/zorvane-core"), "zorvane-core");
#endif
  // An empty directory adds no separator, which would otherwise turn a relative name into an
  // absolute one.
  EXPECT_EQ(JoinPath("", "ZorvaneAgent"), "ZorvaneAgent");
  EXPECT_EQ(JoinPath("a", "../b"), "b");
  // A leading ".." has nothing before it to cancel, so it stays, unlike "a/../b", which becomes
  // "b". At the root, "/.." is just "/".
  EXPECT_EQ(JoinPath("..", "b"), std::string("..") + kPathSeparator + "b");
  EXPECT_EQ(DirName("file"), ".");
}

TEST(WindowsQuotingTest, QuotesByTheRuntimeRules) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"agentsvc", "agentsvc"},
      {"", "\"\""},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
      {"-epoch", "-epoch"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted);
}

// The system's digest against published answers (FIPS 180-2 examples); the
// million 'a's go in 1,000-byte pieces, which end inside 64-byte blocks.
TEST(Sha256Test, DigestsMatchThePublishedAnswers) {
  struct Case {
    std::string piece;
    // How many times `piece` is fed in. Zero means that Finish is called without any Update.
    int pieces;
    const char* want;
  };
  const Case cases[] = {
      {"", 0,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), 1000,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    auto hash = Sha256::New();
    ASSERT_TRUE(hash.ok()) << hash.error().message();
    // A 1,000-byte piece fills 15 blocks of 64 and leaves 40 bytes, so the next piece has to
    // complete that block with its first 24.
    for (int i = 0; i < c.pieces; ++i) ASSERT_FALSE((*hash)->Update(c.piece));
    auto digest = (*hash)->Finish();
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    EXPECT_EQ(DigestToHex(*digest), c.want)
        << c.piece.substr(0, 8) << " x" << c.pieces;
  }
}

TEST(FileTest, RenameReplacesAndReportsErrorsWithPaths) {
  ScratchDir dir;
  dir.WriteFile("a", "new");
  dir.WriteFile("b", "old");
  // The target exists already; it must be replaced, and the old name must be gone afterwards.
  ASSERT_FALSE(RenameReplace(dir.Path("a"), dir.Path("b")));
  EXPECT_EQ(dir.ReadFile("b"), "new");
  EXPECT_FALSE(dir.Exists("a"));
  // A rename that need not survive a power cut is the same rename.
  dir.WriteFile("c", "newer");
  ASSERT_FALSE(RenameReplace(dir.Path("c"), dir.Path("b"),
                             RenameDurability::kProcessCrash));
  EXPECT_EQ(dir.ReadFile("b"), "newer");
  EXPECT_FALSE(dir.Exists("c"));

  Error err = RenameReplace(dir.Path("missing"), dir.Path("b"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
  // The message begins with the operation and the paths it was given, the source before the
  // target, followed by the reason.
  EXPECT_THAT(err.message(),
              ::testing::StartsWith("rename " + dir.Path("missing") + " " +
                                    dir.Path("b") + ": "));
  err = RemoveFile(dir.Path("missing"));
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
  EXPECT_THAT(err.message(),
              ::testing::StartsWith("remove " + dir.Path("missing") + ": "));
  auto read = ReadWholeFile(dir.Path("missing"));
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(read.error().message(),
              ::testing::StartsWith("open " + dir.Path("missing") + ": "));
}

// Another program may rename the log away while the Core holds it open, and
// put a file of its own in its place.
TEST(FileTest, IsAtPathTellsWhetherTheNameStillLeadsToTheOpenFile) {
  // `replaced` is used only together with `renamed_away`: another file then has the old name while
  // the open one lives on as "away".
  struct Case {
    const char* name;
    bool renamed_away;
    bool replaced;
    bool at_path;
  };
  const Case cases[] = {
      {"untouched", false, false, true},
      {"renamed away", true, false, false},
      {"renamed away and replaced", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.WriteFile("log", "");
    Result<File> file = File::Open(dir.Path("log"), File::Mode::kAppend);
    ASSERT_TRUE(file.ok()) << file.error().message();
    if (c.renamed_away) {
      ASSERT_FALSE(RenameReplace(dir.Path("log"), dir.Path("away")));
    }
    // The path exists again but leads to a different file, so checking that the name exists would
    // not be enough to give the right answer here.
    if (c.replaced) dir.WriteFile("log", "theirs");
    Result<bool> at_path = file->IsAtPath();
    ASSERT_TRUE(at_path.ok()) << at_path.error().message();
    EXPECT_EQ(*at_path, c.at_path);
    // The open file is still written, under whatever name it has now.
    ASSERT_FALSE(file->Write("line"));
    // Closed before the content is compared, so the file is read back with nothing still open for
    // writing.
    ASSERT_FALSE(file->Close());
    EXPECT_EQ(dir.ReadFile(c.renamed_away ? "away" : "log"), "line");
  }
}

// A closed or moved-from File reports every operation as an error of its
// own wording; none reaches the system with a stale descriptor or handle.
TEST(FileTest, AClosedFileRefusesOperations) {
  ScratchDir dir;
  Result<File> opened = File::Open(dir.Path("f"), File::Mode::kCreateTruncate);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  File file = std::move(*opened);
  // The Result still holds a File after the move, but an emptied one: it counts as closed and
  // refuses the write below.
  EXPECT_FALSE(opened->is_open());
  EXPECT_TRUE(opened->Write("x"));
  EXPECT_TRUE(file.is_open());
  ASSERT_FALSE(file.Write("kept"));
  ASSERT_FALSE(file.Close());
  EXPECT_FALSE(file.Close());  // closing twice is no error

  // Each refusal names the operation and the path, so the File must remember its path after Close.
  const std::string path = dir.Path("f");
  EXPECT_THAT(file.Write("lost").message(), StartsWith("write " + path + ": "));
  char buffer[4];
  EXPECT_THAT(file.Read(buffer, sizeof buffer).error().message(),
              StartsWith("read " + path + ": "));
  EXPECT_THAT(file.Size().error().message(), StartsWith("stat " + path + ": "));
  EXPECT_THAT(file.Sync().message(), StartsWith("sync " + path + ": "));
  EXPECT_FALSE(file.IsAtPath().ok());
  // The refused write left no trace in the file.
  EXPECT_EQ(dir.ReadFile("f"), "kept");
}

// The Core's self-update gives its running binary the fallback name and
// then replaces its own name: where the system allows that, the name never
// goes missing in between.
TEST(FileTest, AnAliasLetsARunningProgramsNameBeTakenOver) {
  ScratchDir dir;
#if defined(_WIN32)
  // Here the alias is expected to be refused, with the program left untouched and no second name
  // created.
  dir.WriteFile("prog.exe", "build-1");
  EXPECT_FALSE(
      AliasForReplacement(dir.Path("prog.exe"), dir.Path("prog.old.exe")));
  EXPECT_FALSE(dir.Exists("prog.old.exe"));
  EXPECT_EQ(dir.ReadFile("prog.exe"), "build-1");
#else
  // A copy in the scratch directory gives the test a running program whose name it may replace. It
  // sleeps for 60 seconds, so it ends by itself if an assertion stops the test early.
  std::filesystem::copy_file("/bin/sleep", dir.Path("prog"));
  const std::string build_1 = dir.ReadFile("prog");
  ProcessSpec spec;
  spec.program = dir.Path("prog");
  spec.args = {"60"};
  auto running = StartProcess(spec);
  ASSERT_TRUE(running.ok()) << running.error().message();

  ASSERT_TRUE(AliasForReplacement(dir.Path("prog"), dir.Path("prog.old")));
  EXPECT_EQ(dir.ReadFile("prog"), build_1);
  // An existing name is never replaced by an alias.
  EXPECT_FALSE(AliasForReplacement(dir.Path("prog"), dir.Path("prog.old")));
  dir.WriteFile("next", "build-2");
  // Only the name "prog" moves to the new file. The file being run keeps its content under
  // "prog.old", and the process goes on.
  ASSERT_FALSE(RenameReplace(dir.Path("next"), dir.Path("prog")));
  EXPECT_EQ(dir.ReadFile("prog"), "build-2");
  EXPECT_EQ(dir.ReadFile("prog.old"), build_1);
  EXPECT_FALSE((*running)->HasExited());
  // A missing source must not leave a new name behind.
  EXPECT_FALSE(AliasForReplacement(dir.Path("missing"), dir.Path("other")));
  EXPECT_FALSE(dir.Exists("other"));

  (*running)->Terminate().Ignore();
  // Terminate only asks for the end; Wait collects the child, so none is left when the test
  // returns.
  EXPECT_TRUE((*running)->Wait().ok());
#endif
}

TEST(ProcessTest, ExecutablePathNamesThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_TRUE(FileExists(*path));
  // Only the start of the name is compared, which leaves room for a suffix such as the one
  // executables have on Windows.
  EXPECT_THAT(BaseName(*path), ::testing::StartsWith("zorvane_tests"));
}

TEST(ProcessTest, StartFailsForAMissingProgram) {
  ScratchDir dir;
  ProcessSpec spec;
  spec.program = dir.Path(std::string("missing") + std::string(kExeSuffix));
  auto process = StartProcess(spec);
  ASSERT_FALSE(process.ok());
  // The same wording is expected on every platform, although Windows has no fork.
  EXPECT_THAT(process.error().message(),
              ::testing::StartsWith("fork/exec " + spec.program + ": "));
}

}  // namespace
}  // namespace zorvane

namespace zorvane {
namespace {

// The parent links the Core follows to tell its Command's processes from
// other local clients.
TEST(ProcessTreeTest, AChildIsFoundBelowItsParentAndNotTheOtherWayRound) {
  ScratchDir dir;
  ProcessSpec spec;
  spec.program = ZV_STATE_SAVER_EXE;  // runs until it is killed
  spec.args = {dir.path()};
  auto child = StartProcess(spec);
  ASSERT_TRUE(child.ok()) << child.error().message();
  const int64_t self = CurrentProcessId();
  const int64_t pid = (*child)->pid();

  Result<int64_t> parent = ParentProcessId(pid);
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  EXPECT_EQ(*parent, self);
  // The walk starts at the first process and climbs through the given lookup until it meets the
  // second. The child reaches this process in one step, a process counts as below itself, and
  // climbing from the parent never meets the child.
  EXPECT_TRUE(IsSameOrDescendant(pid, self, ParentProcessId));
  EXPECT_TRUE(IsSameOrDescendant(self, self, ParentProcessId));
  EXPECT_FALSE(IsSameOrDescendant(self, pid, ParentProcessId));

  // The child runs until it is killed, so it has to be ended here and then waited for.
  ASSERT_FALSE((*child)->Terminate());
  ASSERT_TRUE((*child)->Wait().ok());
}

TEST(ProcessTreeTest, NoProcessHasNoParent) {
  // Fits into a signed 32-bit process id but lies far above the ids Linux hands out, so the lookup
  // is well formed and simply finds nothing.
  Result<int64_t> parent = ParentProcessId(0x7ffffff0);
  ASSERT_FALSE(parent.ok());
  EXPECT_TRUE(parent.error().Is(ErrorKind::kNotFound))
      << parent.error().message();
}

}  // namespace
}  // namespace zorvane
