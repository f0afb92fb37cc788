#include "core/logging/logger.h"

#include <chrono>

#include "core/logging/log_line.h"
#include "platform/system.h"

namespace zorvane {

Error ConsoleSink::Write(std::string_view line) {
  WriteStdout(line);
  return {};
}

Logger::Logger(LogLevel level, std::unique_ptr<LogSink> sink, Clock& clock)
    : level_(level), clock_(clock), sink_(std::move(sink)) {}

void Logger::WriteMessage(LogLevel level, std::string_view message) {
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                        clock_.WallNow().time_since_epoch())
                        .count();
  MutexLock lock(mu_);
  line_.clear();
  AppendLogLine(line_, LocalCalendarTime(seconds), level, message);
  if (Error err = sink_->Write(line_)) {
    WriteStderr("Failed to write to log, " + err.message() + "\n");
  }
}

}  // namespace zorvane
