/*
 * Checks that a uid is present before comparing it with root's and the server's.
 */
#include "platform/posix/peer_policy.h"

namespace zorvane {

bool IsPeerAllowed(std::optional<uid_t> peer_uid, uid_t own_uid) {
  return peer_uid.has_value() && (*peer_uid == 0 || *peer_uid == own_uid);
}

}  // namespace zorvane
