// Scripts as Commands: reading a script's path and interpreter back from a
// process, and the process table finding a script by its name while an
// editor or pager opened on the same file is left alone.

#include "platform/posix/script_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/system.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::Contains;
using ::testing::Not;

struct CmdlineCase {
  const char* name;
  std::string cmdline;  // NUL-separated, as /proc/PID/cmdline holds it
  std::optional<std::string> script;
};

const CmdlineCase kCmdlineCases[] = {
    {"Shell",
     std::string("/bin/sh\0/opt/z/zorvane-command\0-m\0agentsvc\0", 41),
     "/opt/z/zorvane-command"},
    {"ShebangOption", std::string("/bin/sh\0-e\0./zorvane-command\0", 29),
     "./zorvane-command"},
    {"EnvSplitString",
     std::string("/usr/bin/env\0-S python3 -u\0/z/zorvane-command\0", 46),
     "/z/zorvane-command"},
    {"ThreeOptionsAreTheMost", std::string("sh\0-a\0-b\0-c\0/z/x\0", 18),
     std::nullopt},
    {"NoArguments", std::string("/bin/sh\0", 8), std::nullopt},
    {"EmptyCmdline", "", std::nullopt},
    {"EmptyArgument", std::string("/bin/sh\0\0/z/x\0", 14), std::nullopt},
    // A lone "-" is standard input, not an option: that is the script.
    {"Dash", std::string("/bin/sh\0-\0", 10), "-"},
};

class ScriptPathTest : public ::testing::TestWithParam<CmdlineCase> {};

TEST_P(ScriptPathTest, ReadsTheScriptWhereTheKernelPutsIt) {
  EXPECT_EQ(ScriptPathFromCmdline(GetParam().cmdline), GetParam().script);
}

INSTANTIATE_TEST_SUITE_P(Cmdlines, ScriptPathTest,
                         ::testing::ValuesIn(kCmdlineCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST(ShebangTest, ReadsTheInterpreterAndWhatEnvLooksUp) {
  struct Case {
    std::string line;
    std::optional<std::string> interpreter;
    std::string env_program;
  } cases[] = {
      {"#!/bin/sh", "/bin/sh", ""},
      {"#! /bin/sh -e\r", "/bin/sh", ""},
      {"#!/usr/bin/env python3", "/usr/bin/env", "python3"},
      {"#!/usr/bin/env -S LANG=C python3 -u", "/usr/bin/env", "python3"},
      {"#!/usr/bin/env", std::nullopt, ""},
      {"#!sh", std::nullopt, ""},
      {"#!", std::nullopt, ""},
      {"# /bin/sh", std::nullopt, ""},
      {"\x7f"
       "ELF",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Shebang> shebang = ParseShebang(c.line);
    ASSERT_EQ(shebang.has_value(), c.interpreter.has_value());
    if (!shebang) continue;
    EXPECT_EQ(shebang->interpreter, *c.interpreter);
    EXPECT_EQ(shebang->env_program, c.env_program);
  }
}

// Real scripts, under a name of this test's own so that no other process on
// the machine is listed.
class ScriptProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = "zvscript-" + std::to_string(CurrentProcessId());
    script_ = dir_.Path(image_);
  }

  void TearDown() override {
    for (auto& process : processes_) {
      process->Terminate().Ignore();
      process->Wait().error().Ignore();
    }
  }

  void WriteScript(const std::string& text) {
    dir_.WriteFile(image_, text);
    ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
  }

  int64_t Start(const std::string& program, std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.new_process_group = true;
    auto process = StartProcess(spec);
    EXPECT_TRUE(process.ok()) << process.error().message();
    if (!process.ok()) return 0;
    processes_.push_back(std::move(process).value());
    return processes_.back()->pid();
  }

  // Lists the image until `pid` is in the list or 10 s have passed: a
  // process reads as its starter until it has executed its program.
  std::vector<int64_t> ListUntilFound(int64_t pid) {
    std::vector<int64_t> pids;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      Result<std::vector<int64_t>> listed = table_->ListByImage(image_);
      EXPECT_TRUE(listed.ok()) << listed.error().message();
      if (listed.ok()) pids = *listed;
      for (int64_t p : pids) {
        if (p == pid) return pids;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return pids;
  }

  // Whether the process has executed `program` (its exe link says so).
  static bool Runs(int64_t pid, const std::string& program) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    char* resolved = ::realpath(program.c_str(), nullptr);
    bool same = resolved != nullptr && std::string(target) == resolved;
    ::free(resolved);
    return same;
  }

  ScratchDir dir_;
  std::string image_;
  std::string script_;
  std::unique_ptr<ProcessTable> table_ = NewSystemProcessTable();
  std::vector<std::unique_ptr<Process>> processes_;
};

TEST_F(ScriptProcessTest, FindsAShellScriptByItsName) {
  WriteScript("#!/bin/sh\nwhile :; do sleep 1; done\n");
  const int64_t pid = Start(script_, {"-m", "agentsvc"});
  EXPECT_THAT(ListUntilFound(pid), Contains(pid));
}

TEST_F(ScriptProcessTest, FindsAScriptStartedThroughEnv) {
  if (!FileExists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  WriteScript("#!/usr/bin/env python3\nimport time\ntime.sleep(300)\n");
  const int64_t pid = Start(script_, {});
  EXPECT_THAT(ListUntilFound(pid), Contains(pid));
}

// A pager following the script, or any program given its path, is no copy
// of the Command and must never be killed as one.
TEST_F(ScriptProcessTest, AProgramOpenedOnTheScriptIsNotIt) {
  WriteScript("#!/bin/sh\nwhile :; do sleep 1; done\n");
  const int64_t tail = Start("/usr/bin/tail", {"-f", script_});
  const int64_t script = Start(script_, {});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && !Runs(tail, "/usr/bin/tail"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Runs(tail, "/usr/bin/tail");
  }());
  std::vector<int64_t> pids = ListUntilFound(script);
  EXPECT_THAT(pids, Contains(script));
  EXPECT_THAT(pids, Not(Contains(tail)));
}

}  // namespace
}  // namespace zorvane
