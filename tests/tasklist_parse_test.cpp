/*
 * Feeds sample tasklist output in CSV form to ParseTasklistOutput and compares the process ids it
 * returns with those each table row expects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process_table.h"

namespace zorvane {
namespace {

using ::testing::ElementsAreArray;

// The id is the second field. With the blanks and quotes around it removed, it must be a positive
// number as a whole: "+7" gives 7, while "12x" and "4 4" give nothing.
TEST(TasklistParseTest, ReadsProcessIdsFromCsvRows) {
  struct Case {
    const char* name;
    // The informational lines with 77 and 78 give no id although their second field is a number;
    // the unquoted a.exe,45 does give 45.
    std::string output;
    // 9223372036854775807 is the largest int64_t; the larger id before it must be dropped, not
    // clamped.
    std::vector<int64_t> pids;
  } cases[] = {
      {"no match",
       "INFO: No tasks are running which match the specified criteria.\r\n",
       {}},
      {"nothing at all", "", {}},
      {"two rows, CRLF, thousands in the memory column",
       "\"zorvane-command.exe\",\"412\",\"Console\",\"1\",\"5,120 K\"\r\n"
       "\"zorvane-command.exe\",\"508\",\"Services\",\"0\",\"12,004 K\"\r\n",
       {412, 508}},
      {"last row without a line end",
       "\"a.exe\",\"9\",\"Console\",\"1\",\"1 K\"\r\n"
       "\"a.exe\",\"10\",\"Console\",\"1\",\"1 K\"",
       {9, 10}},
      {"blank and informational lines among rows",
       "\r\n   \r\n\"a.exe\",\"31\",\"Console\",\"1\",\"1 K\"\r\n"
       "No tasks here,77\r\nsomething INFO: else,78\r\n",
       {31}},
      {"unreadable, zero and negative ids skipped",
       "\"a.exe\",\"abc\",\"Console\"\r\n"
       "\"a.exe\",\"0\",\"Console\"\r\n"
       "\"a.exe\",\"-3\",\"Console\"\r\n"
       "\"a.exe\",\"12x\",\"Console\"\r\n"
       "\"a.exe\",\"\",\"Console\"\r\n"
       "\"a.exe\",\"+\",\"Console\"\r\n"
       "\"a.exe\",\"5\",\"Console\"\r\n",
       {5}},
      {"a plus sign is allowed", "\"a.exe\",\"+7\",\"Console\"\n", {7}},
      {"blanks and quotes around the id",
       "  \"a.exe\" ,  \" 44 \"  ,\"Console\"  \r\n"
       "a.exe,45\n"
       "\"a.exe\",\"\"\"46\"\"\"\n",
       {44, 45, 46}},
      {"inner blanks are not part of a number",
       "\"a.exe\",\"4 4\",\"Console\"\n",
       {}},
      {"a line with one field", "\"a.exe\"\r\n412\r\n", {}},
      {"too large for 64 bits",
       "\"a.exe\",\"99999999999999999999\",\"Console\"\n"
       "\"a.exe\",\"9223372036854775807\",\"Console\"\n",
       {9223372036854775807}},
  };
  for (const Case& c : cases) {
    // Compares order and length too, so a missing, extra or swapped id fails.
    EXPECT_THAT(ParseTasklistOutput(c.output), ElementsAreArray(c.pids))
        << c.name;
  }
}

}  // namespace
}  // namespace zorvane
