#ifndef ZORVANE_CORE_LOGGING_LOG_SINK_H_
#define ZORVANE_CORE_LOGGING_LOG_SINK_H_

#include <string_view>

#include "platform/error.h"

namespace zorvane {

// Where the logger's finished lines go. The logger calls Write under its own
// lock, one whole line (ending in '\n') at a time.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // A failed write loses the line; the logger reports the error on standard
  // error and carries on.
  virtual Error Write(std::string_view line) = 0;
};

// Writes lines to standard output.
class ConsoleSink final : public LogSink {
 public:
  Error Write(std::string_view line) override;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_LOG_SINK_H_
