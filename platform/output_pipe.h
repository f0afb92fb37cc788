#ifndef ZORVANE_PLATFORM_OUTPUT_PIPE_H_
#define ZORVANE_PLATFORM_OUTPUT_PIPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/error.h"

namespace zorvane {

// A pipe that children write their standard output and error to (see
// ProcessSpec::output) and that this process reads, for as long as it likes:
// it holds the write end itself, so the pipe never ends while it lives, and
// one pipe serves child after child. A child blocks on a full pipe until it
// is read.
class OutputPipe {
 public:
  // The pipe, with its write end closed to every child but those it is given
  // to.
  static Result<std::unique_ptr<OutputPipe>> Create();
  virtual ~OutputPipe() = default;

  // Waits until bytes arrive and reads at most `size` of them. After Stop it
  // no longer waits: it reads what the pipe holds, and then fails with
  // kClosed. One reader at a time.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  // Wakes a waiting Read and ends the waiting for good. Safe from any
  // thread, and more than once.
  virtual void Stop() = 0;

  // The write end for StartProcess: a file descriptor on POSIX, a HANDLE on
  // Windows (inheritable; StartProcess passes it to the one child only).
  virtual intptr_t write_end() const = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_OUTPUT_PIPE_H_
