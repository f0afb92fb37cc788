/*
 * Turns the pipe's SDDL string into a descriptor owned by PipeSecurity and hands out attributes
 * that borrow it.
 */
#include "platform/win/pipe_security.h"

#include <sddl.h>

#include "platform/win/win_util.h"

namespace zorvane {

Result<PipeSecurity> PipeSecurity::Create() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kPipeSecuritySddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return LastWinError("pipe security descriptor");
  }
  // Ownership passes to the object here; its deleter frees the descriptor with LocalFree, as the
  // conversion call requires.
  return PipeSecurity(descriptor);
}

SECURITY_ATTRIBUTES PipeSecurity::attributes() const {
  SECURITY_ATTRIBUTES sa = {};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = descriptor_.get();
  sa.bInheritHandle = FALSE;
  return sa;
}

}  // namespace zorvane
