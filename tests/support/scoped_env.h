#ifndef ZORVANE_TESTS_SUPPORT_SCOPED_ENV_H_
#define ZORVANE_TESTS_SUPPORT_SCOPED_ENV_H_

#include <optional>
#include <string>

namespace zorvane {

// Sets (or, given nothing, removes) an environment variable of this process
// for the object's lifetime and puts the old value back when it goes. Not
// thread-safe: set before the threads that read the environment start.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_SCOPED_ENV_H_
