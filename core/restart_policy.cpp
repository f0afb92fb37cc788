/*
 * Maps counts of consecutive failures to waiting times and flags, keeping no state of its own.
 */
#include "core/restart_policy.h"

namespace zorvane {

using std::chrono::seconds;

CrashDecision DecideAfterCrash(int64_t count) {
  CrashDecision decision;
  decision.raise_distress = count >= 4;
  decision.give_up = count >= 5;
  switch (count) {
    case 1:
      decision.delay = seconds(0);
      break;
    case 2:
      decision.delay = seconds(5);
      break;
    case 3:
      decision.delay = seconds(30);
      break;
    default:
      // Count 4 waits 300 seconds with distress raised; 5 also sets give_up. A count below 1 lands
      // here too.
      decision.delay = seconds(300);
      break;
  }
  return decision;
}

Duration SpawnRetryDelay(int64_t failures) {
  // Counts below 1 are treated as the first failure.
  if (failures <= 1) return seconds(5);
  if (failures == 2) return seconds(10);
  if (failures == 3) return seconds(30);
  return seconds(60);
}

}  // namespace zorvane
