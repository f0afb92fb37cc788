#ifndef ZORVANE_PLATFORM_POSIX_PROC_STAT_H_
#define ZORVANE_PLATFORM_POSIX_PROC_STAT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

// PF_KTHREAD in the flags field of /proc/PID/stat.
inline constexpr unsigned long kKernelThreadFlag = 0x00200000;

// What the process table needs of one /proc/PID/stat line.
struct ProcStat {
  std::string comm;  // the name the program was executed under, cut to 15
  char state = '?';  // R, S, D, Z, X, ...
  int64_t ppid = 0;  // the parent's id; 0 for the kernel's own
  int64_t pgrp = 0;  // the process group's id
  unsigned long flags = 0;
  // When it started, in clock ticks since the machine booted; none on a
  // line cut short before that field.
  std::optional<uint64_t> start_ticks;
};

// Reads "pid (comm) state ppid pgrp session tty_nr tpgid flags ...". The
// comm may hold spaces and parentheses, so it ends at the last ')'. Nothing
// when the line has no comm, fewer than seven fields after it, a state of
// more than one character, or a ppid, pgrp or flags that are not decimal
// digits. A
// pure function: no file is read.
std::optional<ProcStat> ParseProcStat(std::string_view text);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_POSIX_PROC_STAT_H_
