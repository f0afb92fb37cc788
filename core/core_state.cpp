/*
 * Turns a state into a fixed name by a switch without a default, which lets compilers warn about
 * an enumerator that has no case.
 */
#include "core/core_state.h"

namespace zorvane {

std::string_view ToString(CoreState state) {
  switch (state) {
    case CoreState::kIdle:
      return "IDLE";
    case CoreState::kSwapping:
      return "SWAPPING";
    case CoreState::kGraceWindow:
      return "GRACE_WINDOW";
    case CoreState::kRollingBack:
      return "ROLLING_BACK";
    case CoreState::kEnforcing:
      return "ENFORCING";
    case CoreState::kHandoff:
      return "HANDOFF";
  }
  return "UNKNOWN";
}

}  // namespace zorvane
