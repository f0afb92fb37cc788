/*
 * Sends events to syslog under the daemon facility. The factory builds a reporter whose
 * constructor opens the log, and each report maps its severity to a priority and writes one
 * message. The openlog settings belong to the whole process, so two live reporters would share the
 * ident opened last.
 */
#include <syslog.h>

#include <string>

#include "platform/event_log.h"

namespace zorvane {

namespace {

int Priority(EventSeverity severity) {
  switch (severity) {
    case EventSeverity::kWarning:
      return LOG_WARNING;
    case EventSeverity::kError:
      return LOG_ERR;
    case EventSeverity::kInformation:
      break;
  }
  return LOG_INFO;
}

class SyslogReporter final : public EventReporter {
 public:
  explicit SyslogReporter(std::string ident) : ident_(std::move(ident)) {
    // openlog keeps the pointer: ident_ lives as long as the reporter.
    ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  ~SyslogReporter() override { ::closelog(); }
  // Destroying a copy would call closelog while the original still reports.
  SyslogReporter(const SyslogReporter&) = delete;
  SyslogReporter& operator=(const SyslogReporter&) = delete;

  // The precision bounds the text by its size, since a string_view need not end in a NUL.
  void Report(EventSeverity severity, uint32_t id,
              std::string_view text) override {
    ::syslog(Priority(severity), "event %u: %.*s", static_cast<unsigned>(id),
             static_cast<int>(text.size()), text.data());
  }

 private:
  const std::string ident_;
};

}  // namespace

std::unique_ptr<EventReporter> NewSystemEventReporter(
    const std::string& source) {
  return std::make_unique<SyslogReporter>(source);
}

}  // namespace zorvane
