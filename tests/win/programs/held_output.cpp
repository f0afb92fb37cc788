// held-output: a program that leaves a child holding its standard output, as
// a script that starts something in the background does.
//
//   held-output -version   starts `held-output sleep` with the standard
//                          handles inherited, prints "zorvane-command version
//                          1.2.3" and exits 0; with ZV_HELD_MODE=hang it
//                          sleeps instead of exiting
//   held-output sleep      sleeps for ten minutes
//   held-output ...        anything else (a Command's start): sleeps for ten
//                          minutes
//
// ZV_HELD_PID_FILE names a file that receives the sleeping child's pid,
// written before the version line.

#include <windows.h>

#include <string>

#include "platform/system.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

constexpr DWORD kSleepMs = 10 * 60 * 1000;

void WriteAll(HANDLE h, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

// Starts this program with the argument "sleep", handing it our standard
// handles; returns its pid, 0 on failure.
DWORD StartSleepingChild() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 0;
  STARTUPINFOW si;
  ::ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" sleep";
  PROCESS_INFORMATION pi;
  ::ZeroMemory(&pi, sizeof pi);
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

int Main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "-version") {
    ::Sleep(kSleepMs);
    return 0;
  }
  DWORD child = StartSleepingChild();
  if (child == 0) return 3;
  std::string pid_file = GetEnv("ZV_HELD_PID_FILE");
  if (!pid_file.empty()) {
    ScopedHandle file(::CreateFileW(Widen(pid_file).c_str(), GENERIC_WRITE, 0,
                                    nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return 4;
    WriteAll(file.get(), std::to_string(child));
  }
  WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE),
           "zorvane-command version 1.2.3\r\n");
  if (GetEnv("ZV_HELD_MODE") == "hang") ::Sleep(kSleepMs);
  return 0;
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) { return zorvane::Main(argc, argv); }
