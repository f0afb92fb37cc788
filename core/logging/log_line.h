#ifndef ZORVANE_CORE_LOGGING_LOG_LINE_H_
#define ZORVANE_CORE_LOGGING_LOG_LINE_H_

#include <string>
#include <string_view>

#include "core/logging/log_level.h"
#include "platform/system.h"

namespace zorvane {

// Appends `value` bare when every character is an ASCII letter or digit or
// one of - . / @ ^ _ +, otherwise quoted (see AppendQuoted).
void AppendLogValue(std::string& out, std::string_view value);

// Appends one line: time="YYYY-MM-DD HH:MM:SS" level=WORD msg=VALUE and a
// line end; the msg pair is left out when the message is empty.
void AppendLogLine(std::string& out, const CalendarTime& time, LogLevel level,
                   std::string_view message);

}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_LOG_LINE_H_
