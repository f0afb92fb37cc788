#ifndef ZORVANE_CORE_SERVICE_SERVICE_INSTALL_H_
#define ZORVANE_CORE_SERVICE_SERVICE_INSTALL_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/service_installer.h"

namespace zorvane {

// What installing and uninstalling need from the world; tests pass fakes.
struct ServiceInstallEnvironment {
  ServiceInstaller* installer = nullptr;
  // Full path of the program to register.
  std::function<Result<std::string>()> executable_path;
  // Writes progress text to standard output.
  std::function<void(std::string_view)> out;
  // Waits between stopping the service and removing it, so the service's
  // process has let go of its files.
  std::function<void(std::chrono::milliseconds)> pause;
};

// Registers the service (mode install) and its restart policy; prints its
// progress to standard output. A restart policy that cannot be set is a
// printed warning, with the command to set it by hand, not a failure.
Error InstallService(const std::string& base_dir);
// Stops and removes the service (mode uninstall).
Error UninstallService(const std::string& base_dir);

Error InstallServiceWith(const ServiceInstallEnvironment& env);
Error UninstallServiceWith(const ServiceInstallEnvironment& env);

}  // namespace zorvane

#endif  // ZORVANE_CORE_SERVICE_SERVICE_INSTALL_H_
