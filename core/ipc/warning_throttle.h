#ifndef ZORVANE_CORE_IPC_WARNING_THROTTLE_H_
#define ZORVANE_CORE_IPC_WARNING_THROTTLE_H_

#include <cstdint>
#include <optional>

#include "platform/clock.h"

namespace zorvane {

// Keeps a warning that can come in a flood to one line per period: the first
// occurrence is reported at once; later ones are counted, and the count is
// reported by the first occurrence a period or more after the last report.
// Not thread-safe: its owner's lock guards it.
class WarningThrottle {
 public:
  explicit WarningThrottle(Duration period) : period_(period) {}

  // Records one occurrence at `now` and returns how many occurrences to
  // report now, this one included: 1 for the first after a quiet period,
  // more when occurrences were held back since the last report, 0 when the
  // caller stays silent.
  uint64_t Note(MonoTime now);
  // An occurrence that was reported on a line of its own at `now`, and is
  // not counted: when no period runs and none is held back, it starts a
  // period, so that the next occurrence is held back rather than reported
  // at once.
  void NoteReported(MonoTime now);

 private:
  const Duration period_;
  std::optional<MonoTime> last_report_;
  uint64_t held_back_ = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_IPC_WARNING_THROTTLE_H_
