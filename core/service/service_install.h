#ifndef ZORVANE_CORE_SERVICE_SERVICE_INSTALL_H_
#define ZORVANE_CORE_SERVICE_SERVICE_INSTALL_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/folder_security.h"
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

  // The base directory, where the service's program and files live.
  std::string base_dir;
  // Its security and that of the folders above it; an empty descriptor
  // where the system has none to judge.
  std::function<Result<FolderChainSecurity>()> folder_security;
  // Gives the base directory a protected ACL (-protect-folder).
  std::function<Error()> protect_folder;
  // Whether paths past 259 characters work on this system.
  std::function<bool()> long_paths_enabled;
};

struct UninstallOptions {
  // Also delete the Core's state and logs from the base directory.
  bool purge = false;
};

// The files in the base directory that -purge deletes: the state, the
// update history, the metrics file and the logs with their backups. The
// programs and anything else stay.
bool IsStateOrLogFile(std::string_view name);

struct InstallOptions {
  // Protect the base directory's ACL before it is checked.
  bool protect_folder = false;
};

// Registers the service (mode install) and its restart policy; prints its
// progress to standard output. A restart policy that cannot be set is a
// printed warning, with the command to set it by hand, not a failure.
// Before anything is registered the base directory is checked: a folder
// that others than SYSTEM and the Administrators could change (its ACL, or
// its parent's, lets them), or whose files' names would be too long for the
// system, is refused (CheckInstallFolder, CheckBaseDirPathLength). With
// protect_folder the folder first gets a protected ACL.
Error InstallService(const std::string& base_dir,
                     const InstallOptions& options = {});
// Stops and removes the service (mode uninstall); with purge, then deletes
// the state and the logs (IsStateOrLogFile).
Error UninstallService(const std::string& base_dir,
                       const UninstallOptions& options = {});

Error InstallServiceWith(const ServiceInstallEnvironment& env,
                         const InstallOptions& options = {});
Error UninstallServiceWith(const ServiceInstallEnvironment& env,
                           const UninstallOptions& options = {});

}  // namespace zorvane

#endif  // ZORVANE_CORE_SERVICE_SERVICE_INSTALL_H_
