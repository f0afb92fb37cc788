#ifndef ZORVANE_CORE_IPC_CONNECTION_EVICTION_H_
#define ZORVANE_CORE_IPC_CONNECTION_EVICTION_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "platform/clock.h"

namespace zorvane {

// How long a served connection is left alone after it was accepted or its
// last request was handled, whoever else waits: the time a client has to
// ask. A flood of new clients therefore cannot close each other, nor an
// operator's, before each has sent its request.
inline constexpr Duration kMinIdleToEvict = std::chrono::seconds(1);

// What the pipe server knows of one served connection when every place is
// taken and a new client comes.
struct ServedConnection {
  // When it was accepted, or when its last request was handled. Bytes of a
  // line not yet complete do not count: a slow writer is idle.
  MonoTime idle_since;
  // One of its requests is being handled and its reply is owed.
  bool busy = false;
};

// The connection to close so that a new client is served: the one idle
// longest, never a busy one nor one idle for less than `min_idle`. Of
// connections equally idle, the first. None when no connection qualifies:
// the new client is refused then.
std::optional<size_t> ChooseConnectionToEvict(
    std::span<const ServedConnection> conns, MonoTime now, Duration min_idle);

}  // namespace zorvane

#endif  // ZORVANE_CORE_IPC_CONNECTION_EVICTION_H_
