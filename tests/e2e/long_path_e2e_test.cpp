// The real Core supervising the demo Command from a base directory whose
// path is longer than the classic Windows limit of 260 characters. Windows
// itself cannot start a program whose path reaches that limit (CreateProcess
// refuses it even where long paths are enabled), so there the Core cannot
// run from such a directory at all; its file work there is tested by
// LongBaseDirTest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/system.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_lines.h"
#include "tests/support/wait_until.h"

#if !defined(_WIN32)
namespace zorvane {
namespace {

using ::testing::HasSubstr;

const std::string kCommandImage = "zorvane-command" + std::string(kExeSuffix);

std::string ReadIfThere(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  return text.ok() ? *text : std::string();
}

TEST(LongPathE2eTest, ACoreInA300CharacterBaseDirSupervisesTheCommand) {
  ScratchDir dir;
  std::string base = dir.path();
  while (base.size() < 300) base += "/" + std::string(100, 'b');
  ASSERT_TRUE(std::filesystem::create_directories(base));
  const std::string core = InstallProgram(
      ZV_CORE_EXE, base, "zorvane-core" + std::string(kExeSuffix));
  InstallProgram(ZV_COMMAND_DEMO_EXE, base, kCommandImage);
  const std::string args = base + "/args.txt";
  const std::string log = base + "/core.log";

  std::unique_ptr<Process> process =
      StartProgram(core, {"-m", "svc"}, {{"ZV_DEMO_ARGS_FILE", args}});
  ASSERT_NE(process, nullptr);

  // The Command was started, and the Core saved its state and log there.
  auto starts = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(ReadIfThere(args))) {
      if (line.starts_with("-m agentsvc")) lines.push_back(line);
    }
    return lines;
  };
  bool spawned = WaitUntil(
      [&] {
        return !starts().empty() &&
               ReadIfThere(log).find("Command spawned: PID=") !=
                   std::string::npos;
      },
      std::chrono::seconds(30));
  const std::string state = ReadIfThere(base + "/core-state.json");
  process->Interrupt().Ignore();
  if (!process->WaitFor(std::chrono::seconds(30)).ok()) {
    process->Terminate().Ignore();
  }

  EXPECT_TRUE(spawned) << ReadIfThere(log);
  EXPECT_THAT(state, HasSubstr("\"epoch\":1"));
  ASSERT_FALSE(starts().empty());
  EXPECT_THAT(starts().front(), HasSubstr("-m agentsvc -epoch 1"));
  std::unique_ptr<ProcessTable> table = NewSystemProcessTable();
  for (const std::string& line : starts()) {
    table->KillTree(std::stoll(line.substr(line.rfind(' ') + 1)), kCommandImage)
        .Ignore();
  }
}

}  // namespace
}  // namespace zorvane
#endif  // !defined(_WIN32)
