#ifndef ZORVANE_TESTS_SUPPORT_WIN_DESCENDANTS_H_
#define ZORVANE_TESTS_SUPPORT_WIN_DESCENDANTS_H_

#if defined(_WIN32)
#include <cstdint>

namespace zorvane {

// Terminates every process that `pid` started, and what those started in
// turn. Windows keeps a process's parent id after the parent has ended, so
// this works on the descendants of an ended process, as long as the caller
// still holds the ended process's handle (its id cannot be reused then).
//
// Under Wine a program whose parent is terminated while starting it can hang
// in its own start-up for good, holding the test runner's output open; the
// end-to-end tests end a Core's descendants after terminating it.
void TerminateDescendants(int64_t pid);

}  // namespace zorvane

#endif  // _WIN32
#endif  // ZORVANE_TESTS_SUPPORT_WIN_DESCENDANTS_H_
