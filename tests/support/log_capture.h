#ifndef ZORVANE_TESTS_SUPPORT_LOG_CAPTURE_H_
#define ZORVANE_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "platform/mutex.h"

namespace zorvane {

// A logger whose messages the test can read back, each as "level: message".
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::kDebug);
  Logger& logger() { return *logger_; }
  // The messages so far, e.g. "info: [CORE] Service starting".
  std::vector<std::string> Messages() const;
  // True when some message equals `expected` exactly.
  bool Has(const std::string& expected) const;
  // Index of the first message equal to `expected`, or -1.
  int IndexOf(const std::string& expected) const;
  // True when some message starts with `prefix`.
  bool HasPrefix(const std::string& prefix) const;
  std::string Dump() const;

 private:
  class Sink;
  struct Shared {
    mutable Mutex mu;
    std::vector<std::string> messages GUARDED_BY(mu);
  };
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Logger> logger_;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_LOG_CAPTURE_H_
