/*
 * Installs and removes the service as a sequence of steps that report to the user's console.
 * InstallService and UninstallService build the real environment through WithSystemEnvironment and
 * hand it to InstallServiceWith and UninstallServiceWith, which reach the service manager, console
 * output and folder security only through that environment, so another can be put in its place.
 * Installation checks the base directory before it registers anything; removal stops the service,
 * waits, unregisters it and only then deletes files if asked.
 */
#include "core/service/service_install.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/setup_logging.h"
#include "core/service/core_service.h"
#include "core/service/install_folder.h"
#include "core/service/recovery_config.h"
#include "platform/file.h"
#include "platform/system.h"

namespace zorvane {

namespace {

// The service has this long to let go of its files before it is removed.
constexpr std::chrono::milliseconds kPauseAfterStop{2000};

// Owns the installer that `env` points to, so `env` is valid only while `body` runs and must not
// be kept. Both callers pass a lambda that finishes its work before returning.
template <typename Body>
Error WithSystemEnvironment(const std::string& base_dir, Body body) {
  // Installation logs nothing itself; the logger is there for what the
  // service code it shares may say.
  std::unique_ptr<Logger> logger =
      SetupLogging(base_dir, "INFO", /*console=*/true);
  std::unique_ptr<ServiceInstaller> installer = NewSystemServiceInstaller();
  ServiceInstallEnvironment env;
  env.installer = installer.get();
  env.executable_path = ExecutablePath;
  env.out = WriteStdout;
  env.pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  env.base_dir = base_dir;
  env.folder_security = [base_dir] {
    return ReadFolderChainSecurity(base_dir);
  };
  env.protect_folder = [base_dir] { return ProtectFolder(base_dir); };
  env.long_paths_enabled = SystemAllowsLongPaths;
  return body(env);
}

}  // namespace

namespace {

// The base directory may hold what the service runs as LocalSystem only if
// no one else can change it, and its files' names must fit the system.
Error CheckBaseDir(const ServiceInstallEnvironment& env,
                   const InstallOptions& options) {
  // The length is checked before the folder is protected, so a path that is refused leaves the
  // folder's ACL as it was. An environment without this function skips the check.
  if (env.long_paths_enabled) {
    if (Error err =
            CheckBaseDirPathLength(env.base_dir, env.long_paths_enabled())) {
      return err;
    }
  }
  // Protection comes before the descriptor is read, so CheckInstallFolder below judges the new
  // ACL. `protect_folder` is called without a test and must be set whenever the option is.
  if (options.protect_folder) {
    if (Error err = env.protect_folder()) return err;
    env.out("Folder " + env.base_dir +
            " protected: only SYSTEM and the Administrators may change it\n");
  }
  if (!env.folder_security) return {};
  Result<FolderChainSecurity> chain = env.folder_security();
  if (!chain.ok()) return chain.error();
  // An empty descriptor means there is no SDDL to judge. Passed on, it would count as a missing
  // DACL and be refused as open to everyone.
  if (chain->sddl.empty()) return {};
  return CheckInstallFolder(*chain);
}

}  // namespace

Error InstallServiceWith(const ServiceInstallEnvironment& env,
                         const InstallOptions& options) {
  if (Error err = CheckBaseDir(env, options)) {
    return err.Wrap("failed to install service");
  }
  const ServiceConfig config = GetServiceConfig();
  Result<std::string> executable = env.executable_path();
  if (!executable.ok()) {
    return executable.error().Wrap("failed to install service");
  }
  if (Error err = env.installer->Install(config, *executable)) {
    return err.Wrap("failed to install service");
  }
  // The service is already registered here, so a failure is only a warning with the command to run
  // by hand, and the installation still succeeds. The 86400 in that command matches
  // OnFailureResetPeriod in GetServiceConfig.
  if (Error err = env.installer->ConfigureRecoveryActions(config.name)) {
    env.out("Warning: Failed to configure SCM recovery actions: " +
            err.message() + "\n");
    env.out("Run manually: sc failure " + config.name +
            " reset= 86400 actions= " + kRecoveryActions + "\n");
  }
  env.out("Service installed successfully\n");
  return {};
}

// Decides what a purge may delete, so names that are not recognised are kept. Names match exactly,
// including case.
bool IsStateOrLogFile(std::string_view name) {
  for (std::string_view exact :
       {"core-state.json", "core-state.json.tmp", "core-updates.json",
        "zorvane-core.prom", "core.log", "command.log"}) {
    if (name == exact) return true;
  }
  // Rotated backups: core-<time>.log and command-<time>.log, gzip'd or not.
  for (std::string_view prefix : {"core-", "command-"}) {
    // "core-1.log.gz" matches by prefix and suffix, while "core-notes.txt" does not. The live
    // "core.log" lacks the hyphen, which is why it is in the list above.
    if (!name.starts_with(prefix)) continue;
    if (name.ends_with(".log") || name.ends_with(".log.gz")) return true;
  }
  return false;
}

Error UninstallServiceWith(const ServiceInstallEnvironment& env,
                           const UninstallOptions& options) {
  const std::string name = GetServiceConfig().name;
  env.installer->StopAndWait(name);
  env.pause(kPauseAfterStop);
  // A failure here returns before the purge, so state and logs survive when the service could not
  // be removed.
  if (Error err = env.installer->Uninstall(name)) {
    return err.Wrap("failed to uninstall service");
  }
  env.out("Service uninstalled successfully\n");
  if (!options.purge) return {};
  Result<std::vector<DirEntry>> entries = ListDir(env.base_dir);
  if (!entries.ok()) return entries.error().Wrap("failed to purge");
  int removed = 0;
  for (const DirEntry& entry : *entries) {
    // Only regular files directly in the base directory are considered; subfolders, and the
    // directory itself, stay.
    if (!entry.is_regular || !IsStateOrLogFile(entry.name)) continue;
    // The first file that cannot be removed ends the purge. Files deleted before it stay deleted,
    // and no count is printed.
    if (Error err = RemoveFile(JoinPath(env.base_dir, entry.name))) {
      return err.Wrap("failed to purge");
    }
    ++removed;
  }
  env.out("State and logs deleted (" + std::to_string(removed) + " files)\n");
  return {};
}

Error InstallService(const std::string& base_dir,
                     const InstallOptions& options) {
  return WithSystemEnvironment(base_dir,
                               [&](const ServiceInstallEnvironment& env) {
                                 return InstallServiceWith(env, options);
                               });
}

Error UninstallService(const std::string& base_dir,
                       const UninstallOptions& options) {
  return WithSystemEnvironment(base_dir,
                               [&](const ServiceInstallEnvironment& env) {
                                 return UninstallServiceWith(env, options);
                               });
}

}  // namespace zorvane
