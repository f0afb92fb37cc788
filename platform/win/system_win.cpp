/*
 * Answers questions about the process and its system on Windows: executable path, environment,
 * arguments, calendar time and the standard streams. Text passes through Widen and Narrow, so
 * callers see UTF-8 while the system gets UTF-16 calls.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <ctime>
#include <string>

#include "platform/system.h"
#include "platform/win/win_util.h"

namespace zorvane {

std::string_view TargetOS() { return "windows"; }
std::string_view TargetArch() { return "amd64"; }

Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  // A path that does not fit is cut off and the return value equals the buffer size, so only a
  // smaller value means the whole path is there. The buffer doubles from 260 up to 33280
  // characters, the last size tried before giving up.
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(),
                                   static_cast<DWORD>(buffer.size()));
    if (n == 0) return LastWinError("GetModuleFileName");
    if (n < buffer.size()) {
      buffer.resize(n);
      return Narrow(buffer);
    }
    if (buffer.size() >= 32768) {
      return WinError("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetEnv(const std::string& name) {
  std::wstring wide_name = Widen(name);
  // The sizing call counts the terminating null and the second call does not: for "abc" they
  // return 4 and 3, and the resize drops the null. Unset and empty variables both give an empty
  // string.
  DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

int64_t CurrentProcessId() {
  return static_cast<int64_t>(::GetCurrentProcessId());
}

// Decodes the wide command line again, because argv in the ANSI code page may have lost
// characters.
std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Without memory for the decoded copy, the ANSI one is better than none.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

namespace {

// std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
CalendarTime FromTm(const std::tm& tm) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour,        tm.tm_min,     tm.tm_sec};
}

}  // namespace

CalendarTime LocalCalendarTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_s(&tm, &t);
  return FromTm(tm);
}

CalendarTime UtcCalendarTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_s(&tm, &t);
  return FromTm(tm);
}

namespace {
void WriteAll(DWORD which, std::string_view text) {
  HANDLE h = ::GetStdHandle(which);
  // A process without a console, such as a service, may have no such stream; the text is then
  // dropped.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  // One WriteFile may take only part of the text. Stopping at zero bytes written keeps this from
  // looping forever.
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written,
                     nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}
}  // namespace

void WriteStdout(std::string_view text) { WriteAll(STD_OUTPUT_HANDLE, text); }
void WriteStderr(std::string_view text) { WriteAll(STD_ERROR_HANDLE, text); }

}  // namespace zorvane
