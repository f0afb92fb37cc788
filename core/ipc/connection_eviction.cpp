/*
 * Picks the connection to close in one pass; the strict comparison of idle_since keeps the earlier
 * index when two are equally idle.
 */
#include "core/ipc/connection_eviction.h"

namespace zorvane {

std::optional<size_t> ChooseConnectionToEvict(
    std::span<const ServedConnection> conns, MonoTime now, Duration min_idle) {
  std::optional<size_t> victim;
  for (size_t i = 0; i < conns.size(); ++i) {
    const ServedConnection& conn = conns[i];
    if (conn.busy || now - conn.idle_since < min_idle) continue;
    if (!victim || conn.idle_since < conns[*victim].idle_since) victim = i;
  }
  return victim;
}

}  // namespace zorvane
