#include "platform/output_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/posix_error.h"

namespace zorvane {
namespace {

class PosixOutputPipe final : public OutputPipe {
 public:
  PosixOutputPipe(ScopedFd read, ScopedFd write, ScopedFd wake)
      : read_(std::move(read)),
        write_(std::move(write)),
        wake_(std::move(wake)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    struct pollfd fds[2] = {{read_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      ssize_t n = ::read(read_.get(), buffer, size);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Error::Msg("output pipe ended", ErrorKind::kClosed);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("read output pipe", errno);
      if (stopped_.load()) {
        return Error::Msg("output pipe stopped", ErrorKind::kClosed);
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return ErrnoError("poll output pipe", errno);
      }
      // The wake-up stays readable, so every later wait returns at once.
      if (fds[1].revents != 0) stopped_.store(true);
    }
  }

  void Stop() override {
    const uint64_t one = 1;
    // Only fails when the counter would overflow, which needs 2^64 calls.
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  intptr_t write_end() const override { return write_.get(); }

 private:
  const ScopedFd read_;   // non-blocking
  const ScopedFd write_;  // close-on-exec: a child gets it by dup2 alone
  const ScopedFd wake_;   // an eventfd, readable once Stop was called
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::unique_ptr<OutputPipe>> OutputPipe::Create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  ScopedFd read(fds[0]), write(fds[1]);
  int flags = ::fcntl(read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return ErrnoError("fcntl", errno);
  }
  ScopedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return ErrnoError("eventfd", errno);
  return std::unique_ptr<OutputPipe>(
      new PosixOutputPipe(std::move(read), std::move(write), std::move(wake)));
}

}  // namespace zorvane
