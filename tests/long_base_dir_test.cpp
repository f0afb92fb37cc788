// A base directory whose path is longer than the classic Windows limit of
// 260 characters: the state file and the renames of an update work there
// as anywhere else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/state/state_manager.h"
#include "platform/file.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

TEST(LongBaseDirTest, StateAndRenamesWorkPast260Characters) {
  ScratchDir dir;
  std::string base = dir.path();
  while (base.size() < 300) base += "/" + std::string(100, 'b');
  ASSERT_FALSE(MakeDirs(base));

  ManualClock clock;
  {
    StateManager state(base, clock);
    ASSERT_FALSE(state.Load());
    state.IncrementEpoch();
    state.SetCommand(42, 1, "1.2.3");
    ASSERT_FALSE(state.Save());
  }
  StateManager reread(base, clock);
  ASSERT_FALSE(reread.Load());
  EXPECT_EQ(reread.GetEpoch(), 1);
  EXPECT_EQ(reread.GetCommand().PID, 42);
  EXPECT_EQ(reread.GetCommand().Version, "1.2.3");

  // An update's two renames: the running build aside, the new one in.
  const std::string current =
      base + "/zorvane-command" + std::string(kExeSuffix);
  const std::string staged = base + "/staged.bin";
  const std::string old =
      base + "/zorvane-command.old" + std::string(kExeSuffix);
  WriteText(current, "old build");
  WriteText(staged, "new build");
  ASSERT_FALSE(RenameReplace(current, old));
  ASSERT_FALSE(RenameReplace(staged, current));
  EXPECT_EQ(ReadWholeFile(current).value(), "new build");
  EXPECT_EQ(ReadWholeFile(old).value(), "old build");
  EXPECT_FALSE(RestrictToOwner(current));

  Result<std::vector<DirEntry>> entries = ListDir(base);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::string> names;
  for (const DirEntry& entry : *entries) names.push_back(entry.name);
  EXPECT_THAT(
      names, ::testing::UnorderedElementsAre(
                 "core-state.json", "zorvane-command" + std::string(kExeSuffix),
                 "zorvane-command.old" + std::string(kExeSuffix)));
}

}  // namespace
}  // namespace zorvane
