#ifndef ZORVANE_CORE_RESTART_POLICY_H_
#define ZORVANE_CORE_RESTART_POLICY_H_

#include <cstdint>

#include "platform/clock.h"

namespace zorvane {

// What follows a crash, by the crash count after its increment.
struct CrashDecision {
  bool raise_distress = false;
  // No restart is armed: the Core gives up until its next start.
  bool give_up = false;
  Duration delay{};
};

// 1: at once; 2: 5 s; 3: 30 s; 4: distress and 300 s; 5 and more: distress
// and no restart. A count of 0 or less (only from a damaged file) waits
// 300 s.
CrashDecision DecideAfterCrash(int64_t count);

// How long to wait before trying again to start a Command whose start could
// not be made or recorded (the program cannot be run, the disk is full or
// read-only), by the number of failures in a row: 5 s, 10 s, 30 s, then a
// minute. Such failures are not crashes of the Command: they neither count
// nor raise distress, and the Core keeps trying until a start is recorded.
Duration SpawnRetryDelay(int64_t failures);

}  // namespace zorvane

#endif  // ZORVANE_CORE_RESTART_POLICY_H_
