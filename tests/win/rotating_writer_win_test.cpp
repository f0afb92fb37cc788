// A log viewer that opens core.log without delete sharing keeps the
// rotation's rename from happening, under Wine as on Windows.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/rotating_writer.h"
#include "platform/file.h"
#include "tests/support/held_file_win.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::StartsWith;

// A log viewer that opens core.log without delete sharing keeps the
// rotation's rename from happening: the writer appends and tries again later,
// and every line ends up in the files.
TEST(RotatingWriterWinTest, AReaderWithoutDeleteSharingLosesNoLine) {
  ScratchDir dir;
  ManualClock clock;
  RotatingWriterSettings settings;
  settings.path = dir.Path("core.log");
  settings.max_size = 100;
  settings.compress = false;
  RotatingWriter writer(settings, clock);
  const std::string first(59, 'a');
  ASSERT_FALSE(writer.Write(first + "\n"));

  // Readers share write access: the writer holds the file open to append.
  HeldFile reader(dir.Path("core.log"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  const std::string second(59, 'b');
  const std::string third(59, 'c');
  ASSERT_FALSE(writer.Write(second + "\n"));
  ASSERT_FALSE(writer.Write(third + "\n"));
  EXPECT_EQ(dir.ReadFile("core.log"),
            first + "\n" + second + "\n" + third + "\n");

  reader.Release();
  clock.Advance(RotatingWriter::kRotationRetryInterval);
  ASSERT_FALSE(writer.Write("fourth\n"));
  writer.WaitForCleanup();

  Result<std::vector<DirEntry>> entries = ListDir(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  for (const DirEntry& entry : *entries) {
    if (entry.name == "core.log") {
      EXPECT_EQ(dir.ReadFile(entry.name), "fourth\n");
    } else {
      EXPECT_THAT(entry.name, StartsWith("core-"));
      EXPECT_EQ(dir.ReadFile(entry.name),
                first + "\n" + second + "\n" + third + "\n");
    }
  }
}

}  // namespace
}  // namespace zorvane
