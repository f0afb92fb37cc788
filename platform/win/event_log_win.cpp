/*
 * Sends events to the Windows event log through a source handle that is opened once and closed
 * with its reporter. A null handle is an accepted state in which Report does nothing, so callers
 * need no error path. The text is widened anew for each event.
 */
#include <windows.h>

#include "platform/event_log.h"
#include "platform/win/win_util.h"

namespace zorvane {

namespace {

WORD EventType(EventSeverity severity) {
  switch (severity) {
    case EventSeverity::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventSeverity::kError:
      return EVENTLOG_ERROR_TYPE;
    case EventSeverity::kInformation:
      break;
  }
  // Also reached by a value outside the enum, which is then logged as information.
  return EVENTLOG_INFORMATION_TYPE;
}

class WinEventReporter final : public EventReporter {
 public:
  explicit WinEventReporter(HANDLE source) : source_(source) {}
  ~WinEventReporter() override {
    if (source_ != nullptr) ::DeregisterEventSource(source_);
  }
  WinEventReporter(const WinEventReporter&) = delete;
  WinEventReporter& operator=(const WinEventReporter&) = delete;

  void Report(EventSeverity severity, uint32_t id,
              std::string_view text) override {
    if (source_ == nullptr) return;
    std::wstring wide = Widen(text);
    // Points into wide, which must stay alive until ReportEventW returns.
    const wchar_t* strings[] = {wide.c_str()};
    ::ReportEventW(source_, EventType(severity), 0, id, nullptr, 1, 0, strings,
                   nullptr);
  }

 private:
  const HANDLE source_;
};

}  // namespace

std::unique_ptr<EventReporter> NewSystemEventReporter(
    const std::string& source) {
  // A source that cannot be opened leaves a reporter that drops every
  // event: the Core's own log still has each line.
  return std::make_unique<WinEventReporter>(
      ::RegisterEventSourceW(nullptr, Widen(source).c_str()));
}

}  // namespace zorvane
