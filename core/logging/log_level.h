#ifndef ZORVANE_CORE_LOGGING_LOG_LEVEL_H_
#define ZORVANE_CORE_LOGGING_LOG_LEVEL_H_

#include <string_view>

namespace zorvane {

// Ordered from most to least severe; a message is written when its level is
// at most the logger's.
enum class LogLevel : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The word a line carries: "panic", "fatal", "error", "warning", "info",
// "debug", "trace".
std::string_view LevelWord(LogLevel level);

// Reads a level word in any case ("warn" and "warning" both give kWarning).
// Any other text, the empty one included, gives kInfo.
LogLevel ParseLevel(std::string_view word);

// The syslog priority of a line at `level`, as the journal files it: 2
// (critical) for panic and fatal, 3 error, 4 warning, 6 info, 7 debug.
int SyslogPriority(LogLevel level);

}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_LOG_LEVEL_H_
