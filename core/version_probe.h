#ifndef ZORVANE_CORE_VERSION_PROBE_H_
#define ZORVANE_CORE_VERSION_PROBE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "core/logging/logger.h"
#include "core/process_launcher.h"

namespace zorvane {

// What a probe that learns no version answers.
inline constexpr std::string_view kUnknownVersion = "unknown";

// The version in a probe's output: its third word, when that holds a dot.
bool ParseVersion(const std::string& output, std::string* version);

// Runs `path -version` and returns the version it prints, or "unknown" when
// the program cannot be started, fails, prints no version or does not finish
// within `limit`. Reasons are logged at debug level.
std::string ProbeVersion(ProcessLauncher& launcher, Logger& logger,
                         const std::string& path,
                         std::chrono::milliseconds limit);

}  // namespace zorvane

#endif  // ZORVANE_CORE_VERSION_PROBE_H_
