// spawner: runs the command line in ZV_SPAWN_COMMAND with a console of its
// own, waits for it and exits with its exit code. Installed under another
// name, it stands in for a parent a child judges by its image name (a
// services.exe that is not the service manager).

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
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                        &info)) {
    return 121;
  }
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD exit_code = 122;
  ::GetExitCodeProcess(info.hProcess, &exit_code);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(exit_code);
}
