// Replacing and deleting files that other programs hold open: backup agents,
// indexers and virus scanners open files the Core renames and deletes, with
// or without delete sharing, and let go of them a little later.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/file.h"
#include "platform/win/win_util.h"
#include "tests/support/held_file_win.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::AnyOf;
using ::testing::StartsWith;

constexpr DWORD kSharesDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kSharesNoDelete = FILE_SHARE_READ;
// Well within the retry budget of about three seconds.
constexpr std::chrono::milliseconds kHoldFor(1000);

TEST(RenameReplaceWinTest, WaitsForAProgramHoldingEitherFileToLetGo) {
  struct Case {
    const char* name;
    const char* held;
    DWORD share;
  };
  const Case cases[] = {
      {"destination, delete shared", "b", kSharesDelete},
      {"destination, delete not shared", "b", kSharesNoDelete},
      {"source, delete not shared", "a", kSharesNoDelete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.WriteFile("a", "new");
    dir.WriteFile("b", "old");
    HeldFile holder(dir.Path(c.held), c.share);
    // Without delete sharing no rename can have happened while it held on.
    holder.ReleaseAfter(kHoldFor, [&] {
      if (c.share == kSharesNoDelete) {
        EXPECT_EQ(dir.ReadFile("b"), "old");
        EXPECT_EQ(dir.ReadFile("a"), "new");
      }
    });

    Error err = RenameReplace(dir.Path("a"), dir.Path("b"));

    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(dir.ReadFile("b"), "new");
    EXPECT_FALSE(dir.Exists("a"));
  }
}

TEST(RenameReplaceWinTest, GivesUpOnAHolderThatDoesNotLetGo) {
  ScratchDir dir;
  dir.WriteFile("a", "new");
  dir.WriteFile("b", "old");
  HeldFile holder(dir.Path("b"), kSharesNoDelete);

  Error err = RenameReplace(dir.Path("a"), dir.Path("b"));

  ASSERT_TRUE(err);
  EXPECT_THAT(err.system_code(),
              AnyOf(ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION));
  EXPECT_THAT(err.message(),
              StartsWith("rename " + dir.Path("a") + " " + dir.Path("b")));
  holder.Release();
  EXPECT_EQ(dir.ReadFile("b"), "old");
  EXPECT_EQ(dir.ReadFile("a"), "new");
}

// The single attempt fails where RenameReplace would have waited and
// succeeded.
TEST(RenameReplaceWinTest, TryRenameReplaceDoesNotWait) {
  ScratchDir dir;
  dir.WriteFile("a", "new");
  dir.WriteFile("b", "old");
  HeldFile holder(dir.Path("b"), kSharesNoDelete);
  holder.ReleaseAfter(kHoldFor);

  Error err = TryRenameReplace(dir.Path("a"), dir.Path("b"));

  ASSERT_TRUE(err);
  EXPECT_THAT(err.system_code(),
              AnyOf(ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION));
  EXPECT_THAT(err.message(),
              StartsWith("rename " + dir.Path("a") + " " + dir.Path("b")));
}

TEST(RemoveFileWinTest, WaitsForAProgramHoldingTheFileToLetGo) {
  ScratchDir dir;
  dir.WriteFile("a", "held");
  HeldFile holder(dir.Path("a"), kSharesNoDelete);
  holder.ReleaseAfter(kHoldFor, [&] { EXPECT_TRUE(dir.Exists("a")); });

  Error err = RemoveFile(dir.Path("a"));

  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(dir.Exists("a"));
}

}  // namespace
}  // namespace zorvane
