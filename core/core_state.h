#ifndef ZORVANE_CORE_CORE_STATE_H_
#define ZORVANE_CORE_CORE_STATE_H_

#include <cstdint>
#include <string_view>

namespace zorvane {

// What the supervisor is doing. It is busy whenever the state is not kIdle.
enum class CoreState : int32_t {
  kIdle = 0,
  kSwapping = 1,
  kGraceWindow = 2,
  kRollingBack = 3,
  kEnforcing = 4,  // named for completeness; never entered
  kHandoff = 5,
};

// "IDLE", "SWAPPING", "GRACE_WINDOW", "ROLLING_BACK", "ENFORCING",
// "HANDOFF"; "UNKNOWN" for any other value.
std::string_view ToString(CoreState state);

}  // namespace zorvane

#endif  // ZORVANE_CORE_CORE_STATE_H_
