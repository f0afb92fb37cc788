/*
 * Answers questions about the running process and its system on Linux: build target, executable
 * path, environment, process id, arguments and calendar time. It also writes text to the standard
 * streams, where both writers share one loop.
 */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "platform/posix/posix_error.h"
#include "platform/system.h"

namespace zorvane {

std::string_view TargetOS() { return "linux"; }
std::string_view TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Result<std::string> ExecutablePath() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  // readlink cuts a long path without saying so, so a full buffer counts as cut: 4095 bytes pass,
  // 4096 are refused.
  if (static_cast<size_t>(n) >= buffer.size()) {
    return Error::Msg("readlink /proc/self/exe: path too long");
  }
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string GetEnv(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  // An unset variable and one set to nothing look the same to the caller.
  return value ? std::string(value) : std::string();
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

namespace {

CalendarTime FromTm(const std::tm& tm) {
  // std::tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes year 2024,
  // month 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour,        tm.tm_min,     tm.tm_sec};
}

}  // namespace

CalendarTime LocalCalendarTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FromTm(tm);
}

CalendarTime UtcCalendarTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return FromTm(tm);
}

namespace {
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, for instance on a pipe, so the loop goes on with what
    // is left. An interrupted call is repeated; any other error drops the rest silently, as the
    // callers return nothing.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace zorvane
