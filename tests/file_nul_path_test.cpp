// Paths holding a NUL byte: the system would read them only up to the NUL
// and act on another file, so every file operation refuses them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/file.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

TEST(FileNulPathTest, EveryOperationRefusesAPathHoldingANulByte) {
  ScratchDir dir;
  // "decoy" is what the system would take "decoy\0.txt" for.
  dir.WriteFile("decoy", "decoy-build");
  dir.WriteFile("other", "other-build");
  const std::string decoy = dir.Path("decoy");
  const std::string other = dir.Path("other");
  const std::string nul_path = decoy + std::string("\0.txt", 5);
  const std::string shown = decoy + "\\0.txt";

  struct Case {
    const char* name;
    std::function<Error()> op;
    std::string message;
  };
  const Case cases[] = {
      {"stat", [&] { return StatFile(nul_path).error(); }, "stat " + shown},
      {"stat link", [&] { return StatLink(nul_path).error(); },
       "stat " + shown},
      {"read", [&] { return File::Open(nul_path, File::Mode::kRead).error(); },
       "open " + shown},
      {"read whole", [&] { return ReadWholeFile(nul_path).error(); },
       "open " + shown},
      {"create and truncate",
       [&] {
         return File::Open(nul_path, File::Mode::kCreateTruncate).error();
       },
       "open " + shown},
      {"append",
       [&] { return File::Open(nul_path, File::Mode::kAppend).error(); },
       "open " + shown},
      {"rename from", [&] { return RenameReplace(nul_path, other); },
       "rename " + shown + " " + other},
      {"rename onto", [&] { return RenameReplace(other, nul_path); },
       "rename " + other + " " + shown},
      {"single rename", [&] { return TryRenameReplace(nul_path, other); },
       "rename " + shown + " " + other},
      {"remove", [&] { return RemoveFile(nul_path); }, "remove " + shown},
      {"make directories", [&] { return MakeDirs(nul_path); },
       "mkdir " + shown},
      {"list", [&] { return ListDir(nul_path).error(); }, "open " + shown},
      {"restrict to owner", [&] { return RestrictToOwner(nul_path); },
       "stat " + shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.op();
    EXPECT_EQ(err.message(), c.message + ": path contains a NUL byte");
    // Nothing happened to the file the truncated path names, nor to the
    // other one.
    EXPECT_EQ(dir.ReadFile("decoy"), "decoy-build");
    EXPECT_EQ(dir.ReadFile("other"), "other-build");
  }
  EXPECT_FALSE(FileExists(nul_path));
  EXPECT_FALSE(AliasForReplacement(other, nul_path));
  EXPECT_FALSE(AliasForReplacement(nul_path, dir.Path("alias")));
  EXPECT_FALSE(dir.Exists("alias"));
  EXPECT_FALSE(dir.Exists("decoy.txt"));
}

}  // namespace
}  // namespace zorvane
