/*
 * Names each new thread from inside it before running its function, and turns a std::system_error
 * from std::thread into an Error with the system's code.
 */
#include "platform/thread.h"

#include <system_error>
#include <utility>

namespace zorvane {

Result<std::thread> StartThread(std::string name, std::function<void()> fn) {
  try {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
      SetCurrentThreadName(name);
      fn();
    });
  } catch (const std::system_error& e) {
    return Error::Msg("start thread " + name + ": " + e.what(),
                      ErrorKind::kOther, e.code().value());
  }
}

}  // namespace zorvane
