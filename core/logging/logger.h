#ifndef ZORVANE_CORE_LOGGING_LOGGER_H_
#define ZORVANE_CORE_LOGGING_LOGGER_H_

#include <charconv>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/logging/log_level.h"
#include "core/logging/log_sink.h"
#include "core/logging/service_status.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/event_log.h"
#include "platform/mutex.h"

namespace zorvane {

namespace log_internal {

template <typename T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view>;

inline void AppendPiece(std::string& out, std::string_view text) {
  out += text;
}
inline void AppendPiece(std::string& out, bool value) {
  out += value ? "true" : "false";
}
template <std::integral T>
requires(!std::same_as<T, bool> &&
         !std::same_as<T, char>) void AppendPiece(std::string& out, T value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}
// The shortest text that reads back as the same value, in exponent form
// below 0.0001 and from 1000000 up (12.5, 0.0351, 1.2e+06).
void AppendPiece(std::string& out, double value);
inline void AppendPiece(std::string& out, const Error& error) {
  out += error.message();
}
// Any other type with a ToString found by argument-dependent lookup, such as
// CoreState.
template <typename T>
requires requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string_view>;
}
void AppendPiece(std::string& out, const T& value) { out += ToString(value); }

// Joins pieces by plain concatenation; a blank goes between two pieces only
// when neither of them is text.
template <typename... Pieces>
std::string Concat(const Pieces&... pieces) {
  std::string out;
  bool previous_is_text = true;
  auto append = [&]<typename P>(const P& piece) {
    constexpr bool is_text = kIsText<P>;
    if (!is_text && !previous_is_text) out += ' ';
    if constexpr (is_text) {
      AppendPiece(out, std::string_view(piece));
    } else {
      AppendPiece(out, piece);
    }
    previous_is_text = is_text;
  };
  previous_is_text = true;
  (append(pieces), ...);
  return out;
}

}  // namespace log_internal

// The one levelled logger of a process. Any thread may log; lines never
// interleave. A message below the level costs only the comparison: its
// pieces are not formatted.
class Logger {
 public:
  Logger(LogLevel level, std::unique_ptr<LogSink> sink,
         Clock& clock = RealClock());
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  LogLevel level() const { return level_; }
  bool Enabled(LogLevel level) const {
    return static_cast<int>(level) <= static_cast<int>(level_);
  }

  template <typename... Pieces>
  void Log(LogLevel level, const Pieces&... pieces) {
    if (!Enabled(level)) return;
    WriteMessage(level, log_internal::Concat(pieces...));
  }
  template <typename... Pieces>
  void LogError(const Pieces&... pieces) {
    Log(LogLevel::kError, pieces...);
  }
  template <typename... Pieces>
  void LogWarning(const Pieces&... pieces) {
    Log(LogLevel::kWarning, pieces...);
  }
  template <typename... Pieces>
  void LogInfo(const Pieces&... pieces) {
    Log(LogLevel::kInfo, pieces...);
  }
  template <typename... Pieces>
  void LogDebug(const Pieces&... pieces) {
    Log(LogLevel::kDebug, pieces...);
  }

  // Formats and writes one message at `level`, whatever the logger's level.
  // A message that records one of the Core's events (see CoreEventOf) is
  // also reported to the event reporter, if there is one.
  void WriteMessage(LogLevel level, std::string_view message) EXCLUDES(mu_);

  // Mirrors every line to the service manager from now on, its level as the
  // priority, and keeps the service's status text in step with the lines
  // that change it (WriteServiceManagerLog, SetServiceManagerStatus). Call
  // before any other thread logs.
  void ReportToServiceManager() { service_manager_ = true; }

  // Reports the Core's events to `reporter` from now on. Call before any
  // other thread logs.
  void SetEventReporter(std::unique_ptr<EventReporter> reporter) {
    events_ = std::move(reporter);
  }

 private:
  const LogLevel level_;
  Clock& clock_;
  Mutex mu_;
  std::unique_ptr<LogSink> sink_ GUARDED_BY(mu_);
  std::string line_ GUARDED_BY(mu_);  // reused between messages
  // Set before other threads log; called outside mu_ (it is thread-safe).
  std::unique_ptr<EventReporter> events_;
  bool service_manager_ = false;  // set before other threads log
  ServiceStatusText status_ GUARDED_BY(mu_);
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_LOGGER_H_
