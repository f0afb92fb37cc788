#include "platform/process_table.h"

namespace zorvane {

Error ProcessTable::KillAllByImage(const std::string& image_name) {
  Result<std::vector<int64_t>> pids = ListByImage(image_name);
  if (!pids.ok()) return pids.error();
  Error first;
  for (int64_t pid : *pids) {
    Error err = KillTree(pid, image_name);
    // Gone already, often with the tree of one ended before: that is what
    // was asked for.
    if (err && !err.Is(ErrorKind::kNotFound) && !first) first = err;
  }
  return first;
}

}  // namespace zorvane
