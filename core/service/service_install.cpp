#include "core/service/service_install.h"

namespace zorvane {

// Registration with the service manager is not part of this build yet; say
// so plainly instead of pretending.
Error InstallService(const std::string&) {
  return Error::Msg("failed to install service: not supported by this build");
}

Error UninstallService(const std::string&) {
  return Error::Msg(
      "failed to uninstall service: not supported by this build");
}

}  // namespace zorvane
