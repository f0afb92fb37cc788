#include "core/ipc/warning_throttle.h"

namespace zorvane {

uint64_t WarningThrottle::Note(MonoTime now) {
  if (last_report_ && now - *last_report_ < period_) {
    ++held_back_;
    return 0;
  }
  uint64_t count = held_back_ + 1;
  held_back_ = 0;
  last_report_ = now;
  return count;
}

void WarningThrottle::NoteReported(MonoTime now) {
  // Occurrences held back are still owed their report by the next one.
  if (held_back_ > 0) return;
  if (!last_report_ || now - *last_report_ >= period_) last_report_ = now;
}

}  // namespace zorvane
