// The program's arguments as main hands them to the entry points.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#include <stdlib.h>

#include "platform/win/win_util.h"
#endif

namespace zorvane {
namespace {

#if defined(_WIN32)

// The narrow argv is in the ANSI code page; the arguments come from the
// UTF-16 command line instead, whatever argc and argv say.
TEST(CommandLineArgumentsTest, AreTheWideCommandLineInUtf8) {
  char* ansi[] = {const_cast<char*>("ansi?name")};
  std::vector<std::string> args = CommandLineArguments(1, ansi);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  ASSERT_NE(wide, nullptr);
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) expected.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  EXPECT_EQ(args, expected);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("zorvane_tests"), std::string::npos) << args[0];
}

#else

TEST(CommandLineArgumentsTest, AreArgvAsItIs) {
  char name[] = "/opt/zorvane/zorvane-core";
  char mode[] = "-m";
  char utf8[] = "C:\\caf\xc3\xa9 dir";
  char empty[] = "";
  char* argv[] = {name, mode, utf8, empty, nullptr};
  EXPECT_EQ(CommandLineArguments(4, argv),
            (std::vector<std::string>{"/opt/zorvane/zorvane-core", "-m",
                                      "C:\\caf\xc3\xa9 dir", ""}));
  EXPECT_TRUE(CommandLineArguments(0, argv).empty());
}

#endif

}  // namespace
}  // namespace zorvane
