#ifndef ZORVANE_TESTS_SUPPORT_THREAD_COUNT_H_
#define ZORVANE_TESTS_SUPPORT_THREAD_COUNT_H_

#if defined(__linux__)
#include <cstddef>
#include <filesystem>

namespace zorvane {

// How many threads this process has.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const std::filesystem::directory_entry& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

}  // namespace zorvane
#endif

#endif  // ZORVANE_TESTS_SUPPORT_THREAD_COUNT_H_
