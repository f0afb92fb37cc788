#ifndef ZORVANE_PLATFORM_POSIX_PEER_POLICY_H_
#define ZORVANE_PLATFORM_POSIX_PEER_POLICY_H_

#include <sys/types.h>

#include <optional>

namespace zorvane {

// Whether the pipe serves a peer whose user the system reported as
// `peer_uid` (SO_PEERCRED; nothing when it could not tell): root and the
// server's own user `own_uid` only. Credentials the system cannot tell are
// not trusted.
bool IsPeerAllowed(std::optional<uid_t> peer_uid, uid_t own_uid);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_POSIX_PEER_POLICY_H_
