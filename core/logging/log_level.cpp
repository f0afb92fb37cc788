/*
 * Maps log levels to lowercase words and syslog numbers and reads words back, so that each
 * enumerator survives LevelWord followed by ParseLevel, while SyslogPriority merges levels and
 * cannot be reversed.
 */
#include "core/logging/log_level.h"

#include <string>

namespace zorvane {

std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
      return "panic";
    case LogLevel::kFatal:
      return "fatal";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kTrace:
      return "trace";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; ParseLevel would read
  // this word back as kInfo.
  return "unknown";
}

LogLevel ParseLevel(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "panic") return LogLevel::kPanic;
  if (lower == "fatal") return LogLevel::kFatal;
  if (lower == "error") return LogLevel::kError;
  if (lower == "warn" || lower == "warning") return LogLevel::kWarning;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "trace") return LogLevel::kTrace;
  return LogLevel::kInfo;
}

int SyslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
    case LogLevel::kFatal:
      return 2;  // critical
    case LogLevel::kError:
      return 3;
    case LogLevel::kWarning:
      return 4;
    case LogLevel::kInfo:
      return 6;
    case LogLevel::kDebug:
    case LogLevel::kTrace:
      break;
  }
  // Trace has no syslog priority of its own, so it shares 7 with debug, as does a value outside
  // the enum.
  return 7;
}

}  // namespace zorvane
