/*
 * Finds a process's parent by reading and parsing its /proc stat entry afresh on each call.
 */
#include <string>

#include "platform/file.h"
#include "platform/posix/proc_stat.h"
#include "platform/process_tree.h"

namespace zorvane {

Result<int64_t> ParentProcessId(int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    return Error::Msg("no process " + std::to_string(pid),
                      ErrorKind::kNotFound);
  }
  std::optional<ProcStat> stat = ParseProcStat(*text);
  // The kernel gives 0 as the parent of pid 1, so that too ends as not found.
  if (!stat || stat->ppid <= 0) {
    return Error::Msg("no parent of process " + std::to_string(pid),
                      ErrorKind::kNotFound);
  }
  return stat->ppid;
}

}  // namespace zorvane
