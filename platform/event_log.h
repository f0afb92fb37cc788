#ifndef ZORVANE_PLATFORM_EVENT_LOG_H_
#define ZORVANE_PLATFORM_EVENT_LOG_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvane {

enum class EventSeverity { kInformation, kWarning, kError };

// The system log an administrator reads: the Application event log on
// Windows, syslog (the journal) on Linux.
class EventReporter {
 public:
  virtual ~EventReporter() = default;
  // Reports event `id` of the program's message table with `text` as its
  // one insertion string. Best effort: a report that fails is dropped.
  virtual void Report(EventSeverity severity, uint32_t id,
                      std::string_view text) = 0;
};

// A reporter under the event source `source`: on Windows the source
// registered with the Application log (its message file gives the text for
// each id); on Linux syslog's daemon facility with `source` as the ident.
std::unique_ptr<EventReporter> NewSystemEventReporter(
    const std::string& source);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_EVENT_LOG_H_
