/*
 * Turns a level and a message into one log line and passes it to the configured receivers.
 * WriteMessage builds the line in a buffer shared under the mutex and writes it to the sink; the
 * service manager and the event reporter get the bare message instead. A failed sink write is
 * reported on standard error and does not keep the message from the others.
 */
#include "core/logging/logger.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "core/logging/core_events.h"
#include "core/logging/log_line.h"
#include "platform/service_host.h"
#include "platform/system.h"

namespace zorvane {

namespace log_internal {

void AppendPiece(std::string& out, double value) {
  char buffer[64];
  // The exponent decides the layout: 12.5 gives 1.25e+01, exponent 1, and is redone as fixed;
  // 1000000 gives 1e+06 and stays.
  auto sci = std::to_chars(buffer, buffer + sizeof buffer, value,
                           std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(sci.ptr - buffer));
  size_t e = text.find('e');
  if (e == std::string_view::npos) {  // inf or nan
    out += text;
    return;
  }
  int exponent = std::stoi(std::string(text.substr(e + 1)));
  if (exponent < -4 || exponent >= 6) {
    out += text;
    return;
  }
  // Overwrites the buffer that text views, so text is no longer usable.
  auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value,
                             std::chars_format::fixed);
  out.append(buffer, fixed.ptr);
}

}  // namespace log_internal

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
  {
    MutexLock lock(mu_);
    line_.clear();
    AppendLogLine(line_, LocalCalendarTime(seconds), level, message);
    if (Error err = sink_->Write(line_)) {
      WriteStderr("Failed to write to log, " + err.message() + "\n");
    }
    // Under the lock, so that the journal and the status see the lines in
    // the order of the file.
    if (service_manager_) {
      WriteServiceManagerLog(SyslogPriority(level), message);
      if (std::optional<std::string> text = status_.Update(message)) {
        SetServiceManagerStatus(*text);
      }
    }
  }
  // Outside the lock, a slow reporter holds up no other thread's line, but events may arrive in
  // another order than their lines.
  if (events_ == nullptr) return;
  if (std::optional<CoreEventReport> event = CoreEventOf(message)) {
    events_->Report(event->severity, static_cast<uint32_t>(event->event),
                    message);
  }
}

}  // namespace zorvane
