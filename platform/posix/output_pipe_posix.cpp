/*
 * Carries a child's output to this process through a pipe whose two ends one object owns. Create
 * makes the read end non-blocking, which lets ReadWhileRunning sleep in poll on both the process's
 * end handle and the pipe, then fetch bytes through ReadNow. Once the process has ended,
 * ReadWhileRunning returns 0 even if output is left, and ReadNow can still collect it.
 */
#include "platform/output_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/posix/posix_error.h"
#include "platform/process.h"

namespace zorvane {
namespace {

class PosixOutputPipe final : public OutputPipe {
 public:
  PosixOutputPipe(ScopedFd read, ScopedFd write)
      : read_(std::move(read)), write_(std::move(write)) {}

  Result<size_t> ReadWhileRunning(char* buffer, size_t size,
                                  const Process& process) override {
    const intptr_t end = process.end_handle();
    if (end == kNoEndHandle) {
      return Error::Msg("output pipe: the process has no end handle");
    }
    // The end comes first: a descendant that keeps writing never hides it.
    struct pollfd fds[2] = {{static_cast<int>(end), POLLIN, 0},
                            {read_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("poll output pipe", errno);
      }
      if (fds[0].revents != 0) return 0;
      Result<size_t> n = ReadNow(buffer, size);
      // An empty read here means the bytes were gone by the time of the read. It polls again,
      // because returning 0 would tell the caller that the process ended.
      if (!n.ok() || *n > 0) return n;
    }
  }

  Result<size_t> ReadNow(char* buffer, size_t size) override {
    for (;;) {
      ssize_t n = ::read(read_.get(), buffer, size);
      if (n > 0) return static_cast<size_t>(n);
      // The write end is this object's, so the pipe never ends.
      if (n == 0) return Error::Msg("output pipe ended", ErrorKind::kClosed);
      if (errno == EINTR) continue;
      // Here 0 means empty for now, not the end of the stream.
      if (errno == EAGAIN) return 0;
      return ErrnoError("read output pipe", errno);
    }
  }

  intptr_t write_end() const override { return write_.get(); }

 private:
  const ScopedFd read_;   // non-blocking
  const ScopedFd write_;  // close-on-exec: a child gets it by dup2 alone
};

}  // namespace

Result<std::unique_ptr<OutputPipe>> OutputPipe::Create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  ScopedFd read(fds[0]), write(fds[1]);
  // The flag applies to the read end alone, so a child writing to a full pipe still blocks instead
  // of getting EAGAIN.
  int flags = ::fcntl(read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return ErrnoError("fcntl", errno);
  }
  return std::unique_ptr<OutputPipe>(
      new PosixOutputPipe(std::move(read), std::move(write)));
}

}  // namespace zorvane
