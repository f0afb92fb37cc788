// tasklist-double: stands in for tasklist.exe, which prints nothing under
// Wine. It knows the one form the process table uses:
//
//   tasklist /FI "IMAGENAME eq NAME" /FO CSV /NH
//
// and prints a CSV row per process whose image name is NAME (in any case),
// as tasklist does:
//   "NAME","PID","Console","1","5,120 K"
// or, when there is none, tasklist's INFO line. Any other arguments: an
// error on stderr, exit 1.
//
// ZV_TASKLIST_DOUBLE_EXIT=N makes it exit with N at once, printing nothing:
// a tool that fails.

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <string>
#include <string_view>

#include "platform/system.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

constexpr std::string_view kFilterPrefix = "IMAGENAME eq ";

int Main(int argc, char** argv) {
  if (std::string forced = GetEnv("ZV_TASKLIST_DOUBLE_EXIT"); !forced.empty()) {
    return std::stoi(forced);
  }
  if (argc != 6 || std::string_view(argv[1]) != "/FI" ||
      std::string_view(argv[2]).substr(0, kFilterPrefix.size()) !=
          kFilterPrefix ||
      std::string_view(argv[3]) != "/FO" ||
      std::string_view(argv[4]) != "CSV" ||
      std::string_view(argv[5]) != "/NH") {
    WriteStderr("ERROR: Invalid argument/option.\r\n");
    return 1;
  }
  const std::wstring image =
      Widen(std::string_view(argv[2]).substr(kFilterPrefix.size()));

  ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) {
    WriteStderr("ERROR: " + LastWinError("CreateToolhelp32Snapshot").message() +
                "\r\n");
    return 1;
  }
  std::string rows;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (::lstrcmpiW(entry.szExeFile, image.c_str()) != 0) continue;
    rows += "\"" + Narrow(entry.szExeFile) + "\",\"" +
            std::to_string(entry.th32ProcessID) +
            "\",\"Console\",\"1\",\"5,120 K\"\r\n";
  }
  if (rows.empty()) {
    rows = "INFO: No tasks are running which match the specified criteria.\r\n";
  }
  WriteStdout(rows);
  return 0;
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) { return zorvane::Main(argc, argv); }
