#ifndef ZORVANE_TESTS_SUPPORT_WAIT_UNTIL_H_
#define ZORVANE_TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <thread>

namespace zorvane {

// Waits until `condition` holds, for work that another thread does on its
// own (a watcher that saw its process end). Gives up after `limit` and
// returns false, so a broken test fails instead of hanging. Never a way to
// let time pass: timed behaviour runs on the manual clock.
template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_WAIT_UNTIL_H_
