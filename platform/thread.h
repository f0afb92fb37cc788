#ifndef ZORVANE_PLATFORM_THREAD_H_
#define ZORVANE_PLATFORM_THREAD_H_

#include <functional>
#include <string>
#include <thread>

#include "platform/error.h"

namespace zorvane {

// Starts a thread that runs `fn` under `name` (shown by debuggers and
// `top -H`; at most 15 bytes are kept on Linux). A system that cannot start
// another thread (a tasks limit, no memory) is an error, never an exception.
Result<std::thread> StartThread(std::string name, std::function<void()> fn);

// Names the calling thread.
void SetCurrentThreadName(const std::string& name);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_THREAD_H_
