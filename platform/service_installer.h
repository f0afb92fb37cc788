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
  // The failure actions as the Windows service manager's API gives them, in
  // words that do not depend on the system's language, one "key=value" per
  // line:
  //   reset=86400
  //   actions=restart/5000/restart/5000/restart/30000   (`sc failure` words:
  //                                   none, restart, reboot, run; may be empty)
  //   failed_starts=yes|no|unknown   (the actions also follow a start that
  //                                   failed, not only a crash)
  kFailureActions,
};

// A service manager's report of a service's recovery settings.
struct RecoveryReport {
  RecoveryReportFormat format;
  std::string text;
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
  // Windows, and the flag that makes the actions follow a failed start as
  // well as a crash; nothing on Linux, where the unit carries Restart=.
  virtual Error ConfigureRecoveryActions(const std::string& name) = 0;

  // Asks the service to stop and waits for it to stop, for at most the
  // system's shutdown wait. Failures are of no interest to the uninstall
  // and are not reported.
  virtual void StopAndWait(const std::string& name) = 0;

  // Removes the registration. "service NAME is not installed" when there
  // is none.
  virtual Error Uninstall(const std::string& name) = 0;

  // The manager's report of the recovery settings. Windows reads them
  // through the service manager's API (kFailureActions), and through `sc
  // qfailure` only where the API has no such setting (Wine).
  virtual Result<RecoveryReport> QueryRecoverySettings(
      const std::string& name) = 0;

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
