// The reader of /proc/PID/stat lines that the process table decides by.

#include "platform/posix/proc_stat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane {
namespace {

// Feeds sample stat lines to ParseProcStat and compares what it returns with the values expected.
// One table drives a parameterized test that runs once per line, and a smaller test reuses two of
// its lines for the kernel thread flag. A case without a comm expects a refusal, so its remaining
// members are not compared.
struct StatCase {
  const char* name;
  std::string line;
  std::optional<std::string> comm;  // none: the line is refused
  char state = '?';
  unsigned long flags = 0;
  int64_t ppid = 0;
  int64_t pgrp = 0;
  // Also none where the field is present but malformed, as the -5 of StartTimeNotANumber: the line
  // is still accepted.
  std::optional<uint64_t> start_ticks = std::nullopt;  // none: cut short
};

// Members left off keep their defaults, so KernelThread expects ppid 0, pgrp 0 and no start time.
// Counting from the state as 1, the flags are field 7 and the start time field 20: 4194560 and
// 5311 in Ordinary.
const StatCase kStatCases[] = {
    {"Ordinary",
     "4242 (zorvane-command) S 1 4242 4242 0 -1 4194560 170 0 0 0 1 0 0 0 "
     "20 0 1 0 5311 6733824 221 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 "
     "0 0 17 1 0 0 0 0 0\n",
     "zorvane-command", 'S', 4194560, 1, 4242, 5311},
    {"KernelThread", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0\n",
     "kthreadd", 'S', 2129984},
    {"Zombie", "77 (sh) Z 5 76 76 0 -1 4227084 0 0\n", "sh", 'Z', 4227084, 5,
     76},
    // A program may name itself with blanks and parentheses: the comm ends
    // at the last ')'.
    {"CommWithBlanksAndParentheses", "9 (a) (b c)) R 1 9 9 0 -1 64 0\n",
     "a) (b c)", 'R', 64, 1, 9},
    {"EmptyComm", "9 () D 1 9 9 0 -1 0 0\n", "", 'D', 0, 1, 9},
    {"FlagsAreTheLastField", "9 (x) S 3 8 9 0 -1 123", "x", 'S', 123, 3, 8},
    {"NoComm", "9 x S 1 9 9 0 -1 64 0\n", std::nullopt},
    {"CloseBeforeOpen", "9 )x( S 1 9 9 0 -1 64 0\n", std::nullopt},
    {"TooFewFields", "9 (x) S 1 9 9 0 -1\n", std::nullopt},
    {"NothingAfterComm", "9 (x)", std::nullopt},
    {"LongState", "9 (x) SS 1 9 9 0 -1 64 0\n", std::nullopt},
    {"SignedFlags", "9 (x) S 1 9 9 0 -1 -64 0\n", std::nullopt},
    {"SignedParent", "9 (x) S -1 9 9 0 -1 64 0\n", std::nullopt},
    {"SignedGroup", "9 (x) S 1 -9 9 0 -1 64 0\n", std::nullopt},
    {"ParentPastAnyPid", "9 (x) S 99999999999999999999 9 9 0 -1 64 0\n",
     std::nullopt},
    {"StartTimeEndsTheLine",
     "12 (x) S 1 12 12 0 -1 64 0 0 0 0 0 0 0 0 20 0 1 0 987654321\n", "x", 'S',
     64, 1, 12, 987654321},
    {"StartTimeNotANumber",
     "12 (x) S 1 12 12 0 -1 64 0 0 0 0 0 0 0 0 20 0 1 0 -5 0\n", "x", 'S', 64,
     1, 12},
};

class ProcStatTest : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcStatTest, ReadsTheFieldsTheTableNeeds) {
  const StatCase& c = GetParam();
  std::optional<ProcStat> stat = ParseProcStat(c.line);
  // Stops on a mismatch, so past the next line both optionals hold a value and *c.comm may be
  // read.
  ASSERT_EQ(stat.has_value(), c.comm.has_value());
  if (!stat) return;
  EXPECT_EQ(stat->comm, *c.comm);
  EXPECT_EQ(stat->state, c.state);
  EXPECT_EQ(stat->flags, c.flags);
  EXPECT_EQ(stat->ppid, c.ppid);
  EXPECT_EQ(stat->pgrp, c.pgrp);
  // Compares optionals: a start time of 0 would not pass for a missing one.
  EXPECT_EQ(stat->start_ticks, c.start_ticks);
}

INSTANTIATE_TEST_SUITE_P(Lines, ProcStatTest, ::testing::ValuesIn(kStatCases),
                         [](const auto& info) {
                           // GoogleTest needs these names unique and free of blanks and
                           // punctuation.
                           return std::string(info.param.name);
                         });

TEST(ProcStatFlagsTest, KernelThreadsAreToldByTheirFlag) {
  // Picked by position: 1 is KernelThread, 0 is Ordinary, so a case inserted before them changes
  // what is tested.
  EXPECT_TRUE(ParseProcStat(kStatCases[1].line)->flags & kKernelThreadFlag);
  EXPECT_FALSE(ParseProcStat(kStatCases[0].line)->flags & kKernelThreadFlag);
}

}  // namespace
}  // namespace zorvane
