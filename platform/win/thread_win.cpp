#include <windows.h>

#include "platform/thread.h"
#include "platform/win/win_util.h"

namespace zorvane {

void SetCurrentThreadName(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems (and
  // some Wine versions) lack it, and a thread then simply has no name.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description =
      reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(
          ::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) {
    set_description(::GetCurrentThread(), Widen(name).c_str());
  }
}

}  // namespace zorvane
