// The watchdog period's arithmetic, the same on every platform; only Linux
// has a service manager that sets one.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/service_host.h"

namespace zorvane {
namespace {

bool ParsePositive(std::string_view text, int64_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && *value > 0;
}

}  // namespace

Duration WatchdogPingPeriodFrom(std::string_view usec, std::string_view pid,
                                int64_t self_pid) {
  int64_t micros = 0;
  if (!ParsePositive(usec, &micros)) return Duration::zero();
  // WATCHDOG_PID names the process the watchdog is for: a child that
  // inherited the variables is not it.
  int64_t owner = 0;
  if (!pid.empty() && (!ParsePositive(pid, &owner) || owner != self_pid)) {
    return Duration::zero();
  }
  return std::chrono::duration_cast<Duration>(
      std::chrono::microseconds(micros / 2));
}

}  // namespace zorvane
