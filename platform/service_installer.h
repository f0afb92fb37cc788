#ifndef ZORVANE_PLATFORM_SERVICE_INSTALLER_H_
#define ZORVANE_PLATFORM_SERVICE_INSTALLER_H_

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/service_host.h"

namespace zorvane {

// How the platform reports a service's recovery settings.
enum class RecoveryReportFormat {
  kScQfailure,  // the text of `sc qfailure NAME`
  // `systemctl show NAME -p LoadState -p Restart -p RestartUSec`
  kSystemdShow,
};

// Registration of a service with the system's service manager: the
// Windows SCM through its API and `sc`, or systemd through a unit file and
// `systemctl`. Each call talks to the OS only; wording of the results that
// users see is the caller's.
//
// On Linux the unit directory is /etc/systemd/system unless the
// environment variable ZORVANE_SYSTEMD_UNIT_DIR names another one: an
// installation option for packagers who register the service into a staged
// root.
class ServiceInstaller {
 public:
  virtual ~ServiceInstaller() = default;

  // Registers `config` to run `executable` with the config's arguments,
  // started at boot. "service NAME already exists" when it is registered.
  // Nothing is left registered when a later step fails.
  virtual Error Install(const ServiceConfig& config,
                        const std::string& executable) = 0;

  // Sets the manager's restart policy after an install: `sc failure NAME
  // reset= 86400 actions= restart/5000/restart/5000/restart/30000` on
  // Windows; nothing on Linux, where the unit carries Restart=.
  virtual Error ConfigureRecoveryActions(const std::string& name) = 0;

  // Asks the service to stop and waits for it to stop, for at most the
  // system's shutdown wait. Failures are of no interest to the uninstall
  // and are not reported.
  virtual void StopAndWait(const std::string& name) = 0;

  // Removes the registration. "service NAME is not installed" when there
  // is none.
  virtual Error Uninstall(const std::string& name) = 0;

  // The manager's report of the recovery settings, in recovery_format().
  virtual Result<std::string> QueryRecoverySettings(
      const std::string& name) = 0;
  virtual RecoveryReportFormat recovery_format() const = 0;

  // Puts back a restart with a non-zero delay: the same as
  // ConfigureRecoveryActions on Windows; a drop-in NAME.service.d/
  // recovery.conf (Restart=on-failure, RestartSec=5) and a daemon-reload on
  // Linux.
  virtual Error RepairRecoverySettings(const std::string& name) = 0;
};

// The installer of the platform this program is built for.
std::unique_ptr<ServiceInstaller> NewSystemServiceInstaller();

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_SERVICE_INSTALLER_H_
