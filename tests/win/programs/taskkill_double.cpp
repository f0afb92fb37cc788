// taskkill-double: stands in for taskkill.exe, which has no /T under Wine.
// It knows the two forms the process table uses:
//
//   taskkill /F /T /PID N      ends process N and every process it started
//   taskkill /F /T /IM NAME    ends every process of image NAME (in any
//                              case) and every process they started
//
// Each process ends with TerminateProcess(1), as /F does. Exit 0 when it
// ended something, 128 when no process matched, 1 when one could not be
// ended or the arguments are of another form.
//
// ZV_TASKKILL_DOUBLE_EXIT=N makes it exit with N at once, ending nothing: a
// tool that fails.

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

struct ProcessEntry {
  DWORD pid;
  DWORD parent;
  std::wstring image;
};

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> processes;
  ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return processes;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    processes.push_back(
        {entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
  }
  return processes;
}

std::optional<uint64_t> CreationTime(DWORD pid) {
  ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  FILETIME created, exited, kernel, user;
  if (!process.valid() ||
      !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The roots and their descendants. A parent id names a parent only when
// that process is older than the child: ids are reused once a process ends.
std::set<DWORD> WithDescendants(const std::vector<ProcessEntry>& processes,
                                std::set<DWORD> tree) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& p : processes) {
      if (tree.count(p.pid) || !tree.count(p.parent)) continue;
      std::optional<uint64_t> child = CreationTime(p.pid);
      std::optional<uint64_t> parent = CreationTime(p.parent);
      if (!child || !parent || *child < *parent) continue;
      tree.insert(p.pid);
      grew = true;
    }
  }
  return tree;
}

int Main(int argc, char** argv) {
  if (std::string forced = GetEnv("ZV_TASKKILL_DOUBLE_EXIT"); !forced.empty()) {
    return std::stoi(forced);
  }
  if (argc != 5 || std::string_view(argv[1]) != "/F" ||
      std::string_view(argv[2]) != "/T" ||
      (std::string_view(argv[3]) != "/PID" &&
       std::string_view(argv[3]) != "/IM")) {
    WriteStderr("ERROR: Invalid argument/option.\r\n");
    return 1;
  }
  const bool by_pid = std::string_view(argv[3]) == "/PID";
  const std::string target = argv[4];
  const std::wstring image = Widen(target);

  const std::vector<ProcessEntry> processes = ListProcesses();
  std::set<DWORD> roots;
  for (const ProcessEntry& p : processes) {
    if (p.pid == ::GetCurrentProcessId()) continue;
    if (by_pid ? std::to_string(p.pid) == target
               : ::lstrcmpiW(p.image.c_str(), image.c_str()) == 0) {
      roots.insert(p.pid);
    }
  }
  if (roots.empty()) {
    WriteStderr("ERROR: The process \"" + target + "\" not found.\r\n");
    return 128;
  }
  int status = 0;
  for (DWORD pid : WithDescendants(processes, roots)) {
    ScopedHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (!process.valid() || !::TerminateProcess(process.get(), 1)) {
      WriteStderr("ERROR: The process with PID " + std::to_string(pid) +
                  " could not be terminated.\r\n");
      status = 1;
      continue;
    }
    WriteStdout("SUCCESS: The process with PID " + std::to_string(pid) +
                " has been terminated.\r\n");
  }
  return status;
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) { return zorvane::Main(argc, argv); }
