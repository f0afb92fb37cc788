#ifndef ZORVANE_PLATFORM_POSIX_PROCESS_EVENTS_H_
#define ZORVANE_PLATFORM_POSIX_PROCESS_EVENTS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error.h"

namespace zorvane {

// What the kernel tells of a process: it executed a program, or it was
// started as a copy of `parent`. Threads are not processes here.
struct ProcessEvent {
  enum class Kind { kExec, kFork };
  Kind kind = Kind::kExec;
  int64_t pid = 0;
  int64_t parent = 0;  // kFork only
};

enum class DrainOutcome {
  kComplete,    // every event since the last drain
  kOverflowed,  // events were dropped: what happened meanwhile is unknown
  kLost,        // the subscription has stopped working: subscribe again
};

// The kernel's reports of new processes, queued between two drains. Used by
// one thread at a time.
class ProcessEventSource {
 public:
  virtual ~ProcessEventSource() = default;

  // Starts (or restarts) the reports. An error where the kernel will not
  // report to this process: without root (CAP_NET_ADMIN), or outside the
  // initial PID and user namespaces, whose process ids the reports use.
  virtual Error Subscribe() = 0;

  // Appends every queued event to `events` and returns at once. On
  // kOverflowed and kLost the events appended are incomplete.
  virtual DrainOutcome Drain(std::vector<ProcessEvent>* events) = 0;
};

// The kernel's process connector (netlink, NETLINK_CONNECTOR). The socket
// is read only by Drain: no thread of its own. Each Drain also checks, by an
// event of its own making, that the subscription still works: another
// process can switch the kernel's reports off for every listener.
std::unique_ptr<ProcessEventSource> NewProcessConnector();

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_POSIX_PROCESS_EVENTS_H_
