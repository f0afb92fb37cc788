/*
 * Shared Win32 helpers: text conversion between UTF-8 and UTF-16, Errors made from system codes,
 * and queries and pipes built on kernel handles. WinError classifies a code and appends the text
 * SystemMessage finds for it, and the functions below report their failures that way or with an
 * empty result. Handles are held in ScopedHandle from the moment they are opened, so early returns
 * close them.
 */
#include "platform/win/win_util.h"

#include <tlhelp32.h>

#include <atomic>

namespace zorvane {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. As the length is passed explicitly, the count includes no
  // terminating null and the string gets exactly the converted characters. With flags 0, malformed
  // UTF-8 is replaced rather than refused.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(),
                                static_cast<int>(utf16.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(),
                        static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer; LocalFree releases it. IGNORE_INSERTS leaves placeholders such as %1 alone, as there
  // are no arguments to fill them.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) {
    // The US English text may not be installed; language 0 lets the system choose one it has.
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  if (n == 0 || buffer == nullptr) {
    return "Win32 error " + std::to_string(code);
  }
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                           text.back() == L' ')) {
    text.pop_back();
  }
  return Narrow(text);
}

// Maps the code to a kind callers can branch on and keeps the number in the Error. With context
// "open pipe" and code 5 the message is "open pipe: Access is denied." and the kind is
// kAccessDenied.
Error WinError(std::string_view context, DWORD code) {
  ErrorKind kind = ErrorKind::kOther;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    // A malformed name cannot belong to an existing file, so it counts as not found.
    case ERROR_INVALID_NAME:
      kind = ErrorKind::kNotFound;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      kind = ErrorKind::kAccessDenied;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_SERVICE_EXISTS:
      kind = ErrorKind::kAlreadyExists;
      break;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      kind = ErrorKind::kTimedOut;
      break;
    default:
      break;
  }
  std::string message(context);
  if (!message.empty()) message += ": ";
  message += SystemMessage(code);
  return Error::Msg(std::move(message), kind, static_cast<long>(code));
}

bool RunningUnderWine() {
  // Looked up once, on the first call; the answer cannot change while the process runs.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr &&
           ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

Result<std::vector<ListedProcess>> ListSystemProcesses() {
  ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) {
    return LastWinError("CreateToolhelp32Snapshot failed");
  }
  std::vector<ListedProcess> processes;
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    processes.push_back(
        {entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
  }
  // The loop ends the same way at the end of the list and on a failure; only the last error tells
  // them apart. A failure discards the entries gathered so far, so callers never take a partial
  // list for a full one.
  if (::GetLastError() != ERROR_NO_MORE_FILES) {
    return LastWinError("Process32NextW failed");
  }
  return processes;
}

std::vector<BYTE> TokenUserSid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The sizing call is expected to fail for want of a buffer; what counts is the size it leaves.
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size,
                             &size)) {
    return {};
  }
  // The SID lies inside `buffer`, behind the TOKEN_USER, so its bytes are copied out before the
  // buffer goes.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  auto* bytes = static_cast<BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
}

Error MakeOverlappedPipe(ScopedHandle* read, ScopedHandle* write) {
  static std::atomic<uint64_t> counter{0};
  // The process id separates running processes, the counter separates calls within one, and the
  // tick count helps when a process id is used again.
  const std::wstring name = L"\\\\.\\pipe\\zorvane-capture-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" +
                            std::to_wstring(::GetTickCount64());
  // FIRST_PIPE_INSTANCE makes the creation fail if the name already exists, instead of joining
  // another's pipe. The null security attributes keep the read end from being inherited by the
  // child.
  ScopedHandle r(::CreateNamedPipeW(name.c_str(),
                                    PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                        FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
                                        PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    1, 0, 64 * 1024, 0, nullptr));
  if (!r.valid()) return LastWinError("CreateNamedPipe");
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  // Opened without FILE_FLAG_OVERLAPPED, so the child gets an ordinary synchronous handle. The
  // caller has to close its own copy once the child has one, or the reader never sees the end of
  // the pipe.
  ScopedHandle w(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!w.valid()) return LastWinError("open pipe");
  *read = std::move(r);
  *write = std::move(w);
  return {};
}

}  // namespace zorvane
