#ifndef ZORVANE_CORE_CORE_UPDATE_H_
#define ZORVANE_CORE_CORE_UPDATE_H_

#include <string>

#include "core/logging/logger.h"
#include "platform/error.h"

namespace zorvane {

// The file names of the Core's executable and of its previous one after a
// self-update ("zorvane-core.exe", "zorvane-core.old.exe" on Windows).
std::string CoreBinaryName();
std::string OldCoreBinaryName();

// Every check of a self-update that can fail before anything is torn down:
// the new binary exists, is a program this system can start, lies on the
// base directory's volume (it is renamed into place, never copied) and, when
// `expected_hash` is not empty, has that SHA-256. Logs the failure (or the
// validated hash) and returns whether the update may go on.
bool CheckCoreUpdate(const std::string& path, const std::string& expected_hash,
                     const std::string& base_dir, Logger& logger);

// Moves the running Core aside to its fallback name and `path` to the Core's
// name. On failure the running Core's name is given back to it (or the
// CRITICAL line says it could not be), the failure is logged and returned.
Error PromoteCoreBinary(const std::string& path, const std::string& base_dir,
                        Logger& logger);

}  // namespace zorvane

#endif  // ZORVANE_CORE_CORE_UPDATE_H_
