#ifndef ZORVANE_PLATFORM_OUTPUT_PIPE_H_
#define ZORVANE_PLATFORM_OUTPUT_PIPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/error.h"

namespace zorvane {

class Process;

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

  // Waits until bytes arrive or `process` has ended, and reads at most
  // `size` of them. Returns 0, without reading, once `process` has ended,
  // even while bytes keep arriving: what is left is for ReadNow, once the
  // writers have been ended too. So one thread waits for a child's output
  // and its end at once. Fails for a process without an end handle.
  virtual Result<size_t> ReadWhileRunning(char* buffer, size_t size,
                                          const Process& process) = 0;
  // Reads at most `size` bytes of what the pipe holds, without waiting: 0
  // when it holds nothing.
  virtual Result<size_t> ReadNow(char* buffer, size_t size) = 0;
  // One reader at a time: the two reads are never called at once.

  // The write end for StartProcess: a file descriptor on POSIX, a HANDLE on
  // Windows (inheritable; StartProcess passes it to the one child only).
  virtual intptr_t write_end() const = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_OUTPUT_PIPE_H_
