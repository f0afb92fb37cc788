#include "core/service/service_install.h"

#include <memory>
#include <thread>

#include "core/logging/setup_logging.h"
#include "core/service/core_service.h"
#include "core/service/recovery_config.h"
#include "platform/system.h"

namespace zorvane {

namespace {

// The service has this long to let go of its files before it is removed.
constexpr std::chrono::milliseconds kPauseAfterStop{2000};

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
  return body(env);
}

}  // namespace

Error InstallServiceWith(const ServiceInstallEnvironment& env) {
  const ServiceConfig config = GetServiceConfig();
  Result<std::string> executable = env.executable_path();
  if (!executable.ok()) {
    return executable.error().Wrap("failed to install service");
  }
  if (Error err = env.installer->Install(config, *executable)) {
    return err.Wrap("failed to install service");
  }
  if (Error err = env.installer->ConfigureRecoveryActions(config.name)) {
    env.out("Warning: Failed to configure SCM recovery actions: " +
            err.message() + "\n");
    env.out("Run manually: sc failure " + config.name +
            " reset= 86400 actions= " + kRecoveryActions + "\n");
  }
  env.out("Service installed successfully\n");
  return {};
}

Error UninstallServiceWith(const ServiceInstallEnvironment& env) {
  const std::string name = GetServiceConfig().name;
  env.installer->StopAndWait(name);
  env.pause(kPauseAfterStop);
  if (Error err = env.installer->Uninstall(name)) {
    return err.Wrap("failed to uninstall service");
  }
  env.out("Service uninstalled successfully\n");
  return {};
}

Error InstallService(const std::string& base_dir) {
  return WithSystemEnvironment(base_dir, InstallServiceWith);
}

Error UninstallService(const std::string& base_dir) {
  return WithSystemEnvironment(base_dir, UninstallServiceWith);
}

}  // namespace zorvane
