#ifndef ZORVANE_PLATFORM_PROCESS_TREE_H_
#define ZORVANE_PLATFORM_PROCESS_TREE_H_

#include <cstdint>
#include <functional>

#include "platform/error.h"

namespace zorvane {

// The id of the process that started `pid`, as the system records it now.
// kNotFound when `pid` has ended or no live parent is known: on Linux the
// parent is always live (an orphan's parent is its reaper); on Windows the
// recorded parent id is checked against the parent's start, so that an id
// that passed on to a newer process after the parent ended is never taken
// for it.
Result<int64_t> ParentProcessId(int64_t pid);

using ParentLookup = std::function<Result<int64_t>(int64_t pid)>;

// Whether `pid` is `ancestor` itself or one of its descendants, by following
// `parent_of` upwards from `pid`. A chain that ends, loops or runs past 64
// steps says no; so does an `ancestor` of 0 or less.
bool IsSameOrDescendant(int64_t pid, int64_t ancestor,
                        const ParentLookup& parent_of);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_PROCESS_TREE_H_
