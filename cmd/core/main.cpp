// zorvane-core: parses the command line and hands control to a mode.

#include <string>
#include <vector>

#include "core/entry/entry.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>

#include "platform/win/win_util.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args;
#if defined(_WIN32)
  // The narrow argv is in the ANSI code page; take the UTF-16 one.
  int wide_argc = 0;
  wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &wide_argc);
  for (int i = 0; i < wide_argc; ++i)
    args.push_back(zorvane::Narrow(wide_argv[i]));
  ::LocalFree(wide_argv);
#else
  args.assign(argv, argv + argc);
#endif
  (void)argc;
  (void)argv;
  return zorvane::RunEntry(args, zorvane::ProcessEntryEnvironment());
}
