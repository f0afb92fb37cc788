#ifndef ZORVANE_CORE_SERVICE_SERVICE_INSTALL_H_
#define ZORVANE_CORE_SERVICE_SERVICE_INSTALL_H_

#include <string>

#include "platform/error.h"

namespace zorvane {

// Registers the service (mode install); prints its progress to standard
// output.
Error InstallService(const std::string& base_dir);
// Stops and removes the service (mode uninstall).
Error UninstallService(const std::string& base_dir);

}  // namespace zorvane

#endif  // ZORVANE_CORE_SERVICE_SERVICE_INSTALL_H_
