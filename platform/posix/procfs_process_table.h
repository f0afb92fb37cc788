#ifndef ZORVANE_PLATFORM_POSIX_PROCFS_PROCESS_TABLE_H_
#define ZORVANE_PLATFORM_POSIX_PROCFS_PROCESS_TABLE_H_

#include <cstddef>
#include <memory>

#include "platform/clock.h"
#include "platform/posix/process_events.h"
#include "platform/process_table.h"

namespace zorvane {

// The Linux process table. A process is of an image when its executable's
// file (/proc/PID/exe), which the process cannot rename, bears the image's
// name; or, for a script, when it is an interpreter running a file of that
// name. A title, thread name or argv[0] the process gives itself changes
// nothing. A file renamed after the process started no longer tells the
// name it was started under: then the kernel's record of that name decides,
// the comm (cut at 15 bytes) with argv[0] for a longer name.
//
// With `events` (may be null), the first listing of an image scans /proc
// and remembers what it found; later listings look only at those processes,
// at processes that executed a program since, and at the copies they made,
// as `events` reports them. /proc is scanned again when the events
// overflowed or stopped, and at least every SafetyScanInterval. Where
// `events` cannot subscribe, every listing scans /proc. Listings are
// serialised; `clock` is read for the scan schedule only.
std::unique_ptr<ProcessTable> NewProcfsProcessTable(
    Clock& clock, std::unique_ptr<ProcessEventSource> events);

// How long the remembered processes are trusted on a machine of `processes`
// processes before /proc is scanned anyway: a scan costs about 25 us of CPU
// a process, so that the scans together cost about 20 ms an hour (every 10
// minutes up to ~130 processes, every 12 hours from ~10,000 on).
Duration SafetyScanInterval(size_t processes);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_POSIX_PROCFS_PROCESS_TABLE_H_
