/*
 * Builds the error for a failed pipe claim, keeping the message but changing the kind when the
 * name is taken.
 */
#include "platform/win/pipe_claim.h"

#include "platform/win/win_util.h"

namespace zorvane {

Error PipeClaimError(const std::string& display_name, DWORD code) {
  Error err = WinError("open " + display_name, code);
  if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
    return Error::Msg(err.message(), ErrorKind::kPipeInUse, code);
  }
  return err;
}

}  // namespace zorvane
