// spawner: runs the command line in ZV_SPAWN_COMMAND with a console of its
// own, waits for it and exits with its exit code. Installed under another
// name, it stands in for a parent a child judges by its image name (a
// services.exe that is not the service manager). With ZV_SPAWN_BREAKAWAY
// set it asks for its child to leave its job, and exits with CreateProcess's
// error when that is refused.

#include <windows.h>

#include <string>

int main() {
  DWORD size = ::GetEnvironmentVariableW(L"ZV_SPAWN_COMMAND", nullptr, 0);
  if (size == 0) return 120;
  std::wstring command(size, L'\0');
  command.resize(
      ::GetEnvironmentVariableW(L"ZV_SPAWN_COMMAND", command.data(), size));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info = {};
  const bool breakaway =
      ::GetEnvironmentVariableW(L"ZV_SPAWN_BREAKAWAY", nullptr, 0) > 0;
  DWORD flags = CREATE_NEW_CONSOLE;
  if (breakaway) flags |= CREATE_BREAKAWAY_FROM_JOB;
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, nullptr, &startup, &info)) {
    return breakaway ? static_cast<int>(::GetLastError()) : 121;
  }
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD exit_code = 122;
  ::GetExitCodeProcess(info.hProcess, &exit_code);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(exit_code);
}
