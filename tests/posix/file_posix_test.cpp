#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace zorvane
