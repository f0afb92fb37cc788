// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <string>

#include "platform/process_tree.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

Error NoParent(int64_t pid) {
  return Error::Msg("no live parent of process " + std::to_string(pid),
                    ErrorKind::kNotFound);
}

// When the process started, as a FILETIME count; nothing when it cannot be
// opened (ended, or not ours to query).
bool CreationTime(DWORD pid, ULONGLONG* created) {
  ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) {
    return false;
  }
  *created = (static_cast<ULONGLONG>(creation.dwHighDateTime) << 32) |
             creation.dwLowDateTime;
  return true;
}

}  // namespace

Result<int64_t> ParentProcessId(int64_t pid) {
  if (pid <= 0 || pid > MAXDWORD) return NoParent(pid);
  ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return LastWinError("CreateToolhelp32Snapshot");
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == static_cast<DWORD>(pid)) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found || parent == 0) return NoParent(pid);
  // The recorded parent id outlives the parent: a process that holds it now
  // and started after the child is not the child's parent.
  ULONGLONG child_created = 0;
  ULONGLONG parent_created = 0;
  if (!CreationTime(static_cast<DWORD>(pid), &child_created) ||
      !CreationTime(parent, &parent_created) ||
      parent_created > child_created) {
    return NoParent(pid);
  }
  return static_cast<int64_t>(parent);
}

}  // namespace zorvane
