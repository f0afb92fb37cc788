#include "platform/process_tree.h"

namespace zorvane {

bool IsSameOrDescendant(int64_t pid, int64_t ancestor,
                        const ParentLookup& parent_of) {
  if (ancestor <= 0 || pid <= 0) return false;
  // Deeper trees than this are no Command's helpers; the bound also ends a
  // chain that loops.
  constexpr int kMaxDepth = 64;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    if (pid == ancestor) return true;
    Result<int64_t> parent = parent_of(pid);
    if (!parent.ok() || *parent <= 0 || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace zorvane
