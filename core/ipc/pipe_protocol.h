#ifndef ZORVANE_CORE_IPC_PIPE_PROTOCOL_H_
#define ZORVANE_CORE_IPC_PIPE_PROTOCOL_H_

#include <cstddef>

namespace zorvane {

// The Core's pipe as both of its ends know it. The name is the platform
// pipe's name (PipeDisplayName shows it as the system does).
inline constexpr char kPipeName[] = "zorvane-core";

// The longest request or reply line either end takes, line feed excluded.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

}  // namespace zorvane

#endif  // ZORVANE_CORE_IPC_PIPE_PROTOCOL_H_
