#ifndef ZORVANE_PLATFORM_WIN_WIN_UTIL_H_
#define ZORVANE_PLATFORM_WIN_WIN_UTIL_H_

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zorvane {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's English message for a Win32 error code, without the
// trailing line end ("Access is denied.").
std::string SystemMessage(DWORD code);

// "context: system message", with the code's kind.
Error WinError(std::string_view context, DWORD code);
inline Error LastWinError(std::string_view context) {
  return WinError(context, ::GetLastError());
}

// The user SID of the token of `process`, as its bytes; empty when it
// cannot be read.
std::vector<BYTE> TokenUserSid(HANDLE process);

// Owns a kernel HANDLE (INVALID_HANDLE_VALUE and null both mean none).
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : h_(other.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// True when running under Wine (its ntdll exports wine_get_version).
bool RunningUnderWine();

// A process as the system lists it now: its id and its parent's, and the
// name of its executable file as it was when the process started.
struct ListedProcess {
  DWORD pid = 0;
  DWORD parent = 0;
  std::wstring image;
};

// Every process there is, from one Toolhelp snapshot.
Result<std::vector<ListedProcess>> ListSystemProcesses();

// A pipe like CreatePipe's, whose read end is ours and overlapped, so that
// its reader can stop without waiting for the end; the write end is for a
// child and inheritable. An anonymous pipe cannot be overlapped, so this is
// a named pipe of one instance under a name nobody else uses; once our
// client end has connected, no one else can.
Error MakeOverlappedPipe(ScopedHandle* read, ScopedHandle* write);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_WIN_UTIL_H_
