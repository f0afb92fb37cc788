/*
 * Maps an errno value to an Error whose kind callers can test without knowing errno, and closes
 * the old descriptor when an owner takes a new one or none.
 */
#include "platform/posix/posix_error.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace zorvane {

Error ErrnoError(std::string_view context, int err) {
  ErrorKind kind = ErrorKind::kOther;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
      kind = ErrorKind::kNotFound;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::kAccessDenied;
      break;
    case EEXIST:
    case EADDRINUSE:
      kind = ErrorKind::kAlreadyExists;
      break;
    case ETIMEDOUT:
      kind = ErrorKind::kTimedOut;
      break;
    default:
      break;
  }
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  std::string message(context);
  // An empty context gives the bare system text, with no leading ": ".
  if (!message.empty()) message += ": ";
  message += text;
  return Error::Msg(std::move(message), kind, err);
}

void ScopedFd::Reset(int fd) {
  // Descriptor 0 is valid and gets closed; a negative value means nothing is held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace zorvane
