#ifndef ZORVANE_CORE_CORE_UPDATE_H_
#define ZORVANE_CORE_CORE_UPDATE_H_

#include <chrono>
#include <string>

#include "core/logging/logger.h"
#include "core/process_launcher.h"
#include "platform/error.h"

namespace zorvane {

// The file names of the Core's executable, of its previous one after a
// self-update, and of a new build staged for one ("zorvane-core.exe",
// "zorvane-core.old.exe", "zorvane-core.new.exe" on Windows).
std::string CoreBinaryName();
std::string OldCoreBinaryName();
std::string StagedCoreBinaryName();

// Every check of a staged Core build that can fail before anything is torn
// down, each logged with its UPDATE FAILED line: when `expected_hash` is not
// empty, the build has that SHA-256; and it runs: its "-version" (bounded by
// `probe_limit`, contained as the Command's probe is) prints a version,
// which `*version` receives. The error says why it cannot be installed.
Error CheckStagedCoreBuild(const std::string& staged,
                           const std::string& expected_hash,
                           ProcessLauncher& launcher,
                           std::chrono::milliseconds probe_limit,
                           Logger& logger, std::string* version);

// Moves the running Core aside to its fallback name and `path` to the Core's
// name. On failure the running Core's name is given back to it (or the
// CRITICAL line says it could not be), the failure is logged and returned.
Error PromoteCoreBinary(const std::string& path, const std::string& base_dir,
                        Logger& logger);

}  // namespace zorvane

#endif  // ZORVANE_CORE_CORE_UPDATE_H_
