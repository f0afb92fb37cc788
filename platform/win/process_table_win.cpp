#include <windows.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/process_table.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

bool SameName(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()),
                                b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// When the process started, as a FILETIME count; 0 when it cannot be read.
ULONGLONG StartTime(HANDLE process) {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(creation.dwHighDateTime) << 32) |
         creation.dwLowDateTime;
}

bool HasEnded(HANDLE process) {
  return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// The name of the executable file the process runs, from its handle.
std::wstring ImageName(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
  path.resize(size);
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

constexpr DWORD kKillAccess =
    PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
// How long a kill waits for what it ended to be gone.
constexpr std::chrono::milliseconds kEndWait{5000};
// More descendants than this are no Command's helpers; the bound also ends
// a walk that the system's list would make run on.
constexpr size_t kMaxDescendants = 4096;

// Handles on what `root` started, and what those started, each opened and
// checked to have started no earlier than its parent: a recorded parent id
// outlives the parent, and a process that has it now is no child of ours.
std::vector<ScopedHandle> OpenDescendants(DWORD root, ULONGLONG root_start) {
  std::vector<ScopedHandle> held;
  Result<std::vector<ListedProcess>> listed = ListSystemProcesses();
  if (!listed.ok()) return held;
  std::multimap<DWORD, DWORD> children;
  for (const ListedProcess& p : *listed) {
    if (p.pid != p.parent) children.emplace(p.parent, p.pid);
  }
  std::vector<std::pair<DWORD, ULONGLONG>> parents = {{root, root_start}};
  while (!parents.empty() && held.size() < kMaxDescendants) {
    auto [parent, parent_start] = parents.back();
    parents.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last && held.size() < kMaxDescendants; ++it) {
      ScopedHandle child(::OpenProcess(kKillAccess, FALSE, it->second));
      if (!child.valid()) continue;
      const ULONGLONG start = StartTime(child.get());
      if (start == 0 || start < parent_start) continue;
      parents.emplace_back(it->second, start);
      held.push_back(std::move(child));
    }
  }
  return held;
}

class ToolhelpProcessTable final : public ProcessTable {
 public:
  Result<std::vector<int64_t>> ListByImage(
      const std::string& image_name) override {
    Result<std::vector<ListedProcess>> listed = ListSystemProcesses();
    if (!listed.ok()) return listed.error();
    const std::wstring image = Widen(image_name);
    std::vector<int64_t> pids;
    for (const ListedProcess& p : *listed) {
      if (p.pid != 0 && SameName(p.image, image)) pids.push_back(p.pid);
    }
    return pids;
  }

  Error KillTree(int64_t pid, const std::string& image_name) override {
    if (pid <= 0 || pid > MAXDWORD) {
      return WinError("OpenProcess failed", ERROR_INVALID_PARAMETER);
    }
    const DWORD id = static_cast<DWORD>(pid);
    // The handle holds the process that has the id now; its name says
    // whether that is still the one that was listed.
    ScopedHandle process(::OpenProcess(kKillAccess, FALSE, id));
    if (!process.valid()) {
      const DWORD code = ::GetLastError();
      Error err = WinError("OpenProcess failed", code);
      // The system's word for an id that names no process.
      if (code == ERROR_INVALID_PARAMETER) {
        return Error::Msg(err.message(), ErrorKind::kNotFound);
      }
      return err;
    }
    if (HasEnded(process.get())) return {};
    if (!SameName(ImageName(process.get()), Widen(image_name))) {
      return Error::Msg(
          "process " + std::to_string(pid) + " is no longer " + image_name,
          ErrorKind::kNotFound);
    }
    // Held before anything ends, so that no id is taken over meanwhile.
    std::vector<ScopedHandle> descendants =
        OpenDescendants(id, StartTime(process.get()));
    if (!::TerminateProcess(process.get(), 1) && !HasEnded(process.get())) {
      return LastWinError("TerminateProcess failed");
    }
    for (ScopedHandle& descendant : descendants) {
      ::TerminateProcess(descendant.get(), 1);
    }
    // Termination is asynchronous, and an image stays locked until its
    // process is gone: wait a little for the tree to go.
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    descendants.push_back(std::move(process));
    for (ScopedHandle& ended : descendants) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ::WaitForSingleObject(ended.get(), static_cast<DWORD>(left.count()));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<ProcessTable> NewSystemProcessTable() {
  return std::make_unique<ToolhelpProcessTable>();
}

}  // namespace zorvane
