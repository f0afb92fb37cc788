#ifndef ZORVANE_TESTS_SUPPORT_UNIQUE_PIPE_NAME_H_
#define ZORVANE_TESTS_SUPPORT_UNIQUE_PIPE_NAME_H_

#include <atomic>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace zorvane {

// A pipe name that no other test, in this process or another, uses:
// "`prefix`-PID-N", N counting the names made in this process.
inline std::string UniquePipeName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(CurrentProcessId()) + "-" +
         std::to_string(counter++);
}

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_UNIQUE_PIPE_NAME_H_
