/*
 * Ends a process's descendants from one snapshot of the process table: the parent-child pairs go
 * into a map, which is then walked down from the given pid.
 */
#include "tests/support/win_descendants.h"

#if defined(_WIN32)
#include <windows.h>

#include <tlhelp32.h>

#include <map>
#include <vector>

#include "platform/win/win_util.h"

namespace zorvane {

void TerminateDescendants(int64_t pid) {
  ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return;
  std::multimap<DWORD, DWORD> children;  // parent -> child
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    // A process listed as its own parent would otherwise count as its own descendant.
    if (entry.th32ProcessID != entry.th32ParentProcessID) {
      children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
    }
  }
  std::vector<DWORD> pending = {static_cast<DWORD>(pid)};
  while (!pending.empty()) {
    DWORD parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      DWORD child = it->second;
      // Queued even when it cannot be opened, so its children are still reached.
      pending.push_back(child);
      ScopedHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, child));
      if (process.valid()) ::TerminateProcess(process.get(), 1);
    }
    // Reused ids can make parent links circular; erasing visited pairs ends the loop.
    children.erase(first, last);
  }
}

}  // namespace zorvane

#endif  // _WIN32
