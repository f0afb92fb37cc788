#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/file.h"
#include "tests/support/no_free_descriptors.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::StartsWith;

// The rename and the directory sync after it fail apart. A directory whose
// sync fails is hard to make; one that cannot even be opened for the sync,
// because the process has no descriptor left, is what a Core that leaks
// descriptors would meet, and rename(2) needs no descriptor.
TEST(RenameReplacePosixTest, TellsAFailedSyncFromAFailedRename) {
  struct Case {
    const char* name;
    bool source_exists;
    bool descriptors_left;
    ErrorKind kind;
    int system_code;
    const char* prefix;  // {D} stands for the directory, {A} {B} the files
  };
  const Case cases[] = {
      {"renamed and synced", true, true, ErrorKind::kOther, 0, nullptr},
      {"renamed, directory not synced", true, false, ErrorKind::kNotDurable,
       EMFILE, "sync directory {D}: "},
      {"rename failed", false, true, ErrorKind::kNotFound, ENOENT,
       "rename {A} {B}: "},
      {"rename failed, so no sync was tried", false, false,
       ErrorKind::kNotFound, ENOENT, "rename {A} {B}: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.source_exists) dir.WriteFile("a", "new");
    dir.WriteFile("b", "old");
    std::string prefix = c.prefix ? c.prefix : "";
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{D}", dir.path()},
          {"{A}", dir.Path("a")},
          {"{B}", dir.Path("b")}}) {
      if (size_t at = prefix.find(key); at != std::string::npos) {
        prefix.replace(at, key.size(), value);
      }
    }

    Error err;
    {
      std::optional<NoFreeDescriptors> limit;
      if (!c.descriptors_left) {
        limit.emplace();
        ASSERT_TRUE(limit->active());
      }
      err = RenameReplace(dir.Path("a"), dir.Path("b"));
    }

    if (c.prefix == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(c.kind)) << err.message();
      EXPECT_EQ(err.system_code(), c.system_code);
      EXPECT_THAT(err.message(), StartsWith(prefix));
      EXPECT_GT(err.message().size(), prefix.size());
    }
    // A sync that failed has not undone the rename.
    EXPECT_EQ(dir.ReadFile("b"), c.source_exists ? "new" : "old");
    EXPECT_FALSE(dir.Exists("a"));
  }
}

// What only POSIX shows at once: a deletion, and a name that goes to another
// file while the open one keeps a second name.
TEST(FilePosixTest, IsAtPathSeesDeletionsAndOtherFilesUnderTheName) {
  struct Case {
    const char* name;
    std::function<void(const ScratchDir&)> change;
    bool at_path;
  };
  const Case cases[] = {
      {"deleted", [](const ScratchDir& d) { unlink(d.Path("log").c_str()); },
       false},
      {"deleted, another name kept",
       [](const ScratchDir& d) {
         link(d.Path("log").c_str(), d.Path("other").c_str());
         unlink(d.Path("log").c_str());
       },
       false},
      {"another file renamed over it",
       [](const ScratchDir& d) {
         d.WriteFile("next", "next");
         EXPECT_FALSE(RenameReplace(d.Path("next"), d.Path("log")));
       },
       false},
      {"a second name given to it",
       [](const ScratchDir& d) {
         link(d.Path("log").c_str(), d.Path("other").c_str());
       },
       true},
      {"renamed back to its name",
       [](const ScratchDir& d) {
         EXPECT_FALSE(RenameReplace(d.Path("log"), d.Path("away")));
         EXPECT_FALSE(RenameReplace(d.Path("away"), d.Path("log")));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.WriteFile("log", "");
    Result<File> file = File::Open(dir.Path("log"), File::Mode::kAppend);
    ASSERT_TRUE(file.ok()) << file.error().message();
    c.change(dir);
    Result<bool> at_path = file->IsAtPath();
    ASSERT_TRUE(at_path.ok()) << at_path.error().message();
    EXPECT_EQ(*at_path, c.at_path);
  }
}

// Whoever runs the Core (root, as a service) must not run or install a file
// another user can still change: RestrictToOwner makes it the Core's own.
TEST(FilePosixTest, RestrictToOwnerGivesTheFileToThisUserAlone) {
  // Another user's, where this test may give it away (it runs as root in CI).
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  struct Case {
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {0777, 0755},                // anyone could write it
      {0775, 0755},                // its group could
      {0757, 0755}, {0700, 0700},  // already private: left as it is
      {0644, 0644}, {0666, 0644},  // not executable stays not executable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ScratchDir dir;
    dir.WriteFile("build", "x");
    const std::string path = dir.Path("build");
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }

    ASSERT_FALSE(RestrictToOwner(path));

    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

TEST(FilePosixTest, RestrictToOwnerNeverFollowsALink) {
  ScratchDir dir;
  dir.WriteFile("target", "x");
  const std::string target = dir.Path("target");
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(target.c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path("folder").c_str(), 0777), 0);

  EXPECT_EQ(RestrictToOwner(dir.Path("link")).message(),
            "stat " + dir.Path("link") + ": not a regular file");
  EXPECT_EQ(RestrictToOwner(dir.Path("folder")).message(),
            "stat " + dir.Path("folder") + ": not a regular file");
  EXPECT_TRUE(RestrictToOwner(dir.Path("missing")).Is(ErrorKind::kNotFound));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(FilePosixTest, StatLinkReportsTheLinkItselfAndStatFileItsTarget) {
  ScratchDir dir;
  dir.WriteFile("target", "12345");
  ASSERT_EQ(::symlink(dir.Path("target").c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("gone").c_str(), dir.Path("dangling").c_str()),
            0);

  Result<FileInfo> link = StatLink(dir.Path("link"));
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_TRUE(link->is_link);
  EXPECT_FALSE(link->is_regular);
  Result<FileInfo> dangling = StatLink(dir.Path("dangling"));
  ASSERT_TRUE(dangling.ok()) << dangling.error().message();
  EXPECT_TRUE(dangling->is_link);

  Result<FileInfo> followed = StatFile(dir.Path("link"));
  ASSERT_TRUE(followed.ok()) << followed.error().message();
  EXPECT_FALSE(followed->is_link);
  EXPECT_TRUE(followed->is_regular);
  EXPECT_EQ(followed->size, 5);
  EXPECT_TRUE(StatLink(dir.Path("gone")).error().Is(ErrorKind::kNotFound));
}

// An exclusive create never writes through a link someone left under the
// name, dangling or not.
TEST(FilePosixTest, ExclusiveCreateRefusesALinkUnderTheName) {
  ScratchDir dir;
  dir.WriteFile("target", "keep");
  ASSERT_EQ(::symlink(dir.Path("target").c_str(), dir.Path("to-file").c_str()),
            0);
  ASSERT_EQ(::symlink(dir.Path("made").c_str(), dir.Path("to-nothing").c_str()),
            0);

  for (const char* name : {"to-file", "to-nothing"}) {
    SCOPED_TRACE(name);
    Result<File> file =
        File::Open(dir.Path(name), File::Mode::kCreateExclusive);
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(file.error().Is(ErrorKind::kAlreadyExists))
        << file.error().message();
  }
  EXPECT_EQ(dir.ReadFile("target"), "keep");
  EXPECT_FALSE(dir.Exists("made"));
}

}  // namespace
}  // namespace zorvane
