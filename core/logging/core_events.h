#ifndef ZORVANE_CORE_LOGGING_CORE_EVENTS_H_
#define ZORVANE_CORE_LOGGING_CORE_EVENTS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/event_log.h"

namespace zorvane {

// What the system's event log hears of the Core: its start and stop,
// distress, giving up on the Command, an update of the Command kept, rolled
// back or failed with nothing to roll back to, and a self-update. The ids are
// those of the message table in cmd/win/core_events.mc.
enum class CoreEvent : uint32_t {
  kStarted = 1,
  kStopped = 2,
  kDistress = 3,
  kGaveUp = 4,
  kUpdateKept = 5,
  kUpdateRolledBack = 6,
  kSelfUpdate = 7,
  kSelfUpdateFailed = 8,
  kUpdateFailed = 9,
};

struct CoreEventReport {
  CoreEvent event;
  EventSeverity severity;
};

// The event that the log message `message` records, if it is one of them:
// each event is the log line that already says it, so the event log and
// core.log never disagree.
std::optional<CoreEventReport> CoreEventOf(std::string_view message);

}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_CORE_EVENTS_H_
