#ifndef ZORVANE_PLATFORM_SYSTEM_H_
#define ZORVANE_PLATFORM_SYSTEM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zorvane {

// The operating system and processor the executable is built for, as printed
// by -version: "windows" or "linux", and "amd64".
std::string_view TargetOS();
std::string_view TargetArch();

// Full path of the running executable (GetModuleFileNameW, /proc/self/exe;
// links are not resolved beyond what the system itself reports).
Result<std::string> ExecutablePath();

// The environment variable's value; empty when unset.
std::string GetEnv(const std::string& name);

int64_t CurrentProcessId();

// The program's command line as `main` got it, its name first, in UTF-8. On
// Windows it is decoded from the UTF-16 command line, since the narrow argv
// is in the ANSI code page; elsewhere it is argv as it is.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Calendar fields of a Unix time in the machine's local zone, or in UTC.
struct CalendarTime {
  int year, month, day, hour, minute, second;
};
CalendarTime LocalCalendarTime(int64_t unix_seconds);
CalendarTime UtcCalendarTime(int64_t unix_seconds);

// Writes to the process's standard streams whole, unbuffered.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_SYSTEM_H_
