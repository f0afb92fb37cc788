#include <windows.h>

#include <algorithm>

#include "platform/output_pipe.h"
#include "platform/process.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

class WinOutputPipe final : public OutputPipe {
 public:
  WinOutputPipe(ScopedHandle read, ScopedHandle write, ScopedHandle io)
      : read_(std::move(read)), write_(std::move(write)), io_(std::move(io)) {}

  Result<size_t> ReadWhileRunning(char* buffer, size_t size,
                                  const Process& process) override {
    if (process.end_handle() == kNoEndHandle) {
      return Error::Msg("output pipe: the process has no end handle");
    }
    const HANDLE end = reinterpret_cast<HANDLE>(process.end_handle());
    const DWORD want = clampedSize(size);
    for (;;) {
      // The end comes first: a descendant that keeps writing never hides it.
      DWORD ended = ::WaitForSingleObject(end, 0);
      if (ended == WAIT_OBJECT_0) return 0;
      if (ended == WAIT_FAILED) return LastWinError("wait for the process");
      OVERLAPPED ov;
      ::ZeroMemory(&ov, sizeof ov);
      ov.hEvent = io_.get();
      if (!::ReadFile(read_.get(), buffer, want, nullptr, &ov) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        return failed(::GetLastError());
      }
      HANDLE events[2] = {end, io_.get()};
      DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      const DWORD wait_error = woke == WAIT_FAILED ? ::GetLastError() : 0;
      if (woke != WAIT_OBJECT_0 + 1) ::CancelIoEx(read_.get(), &ov);
      // The read is over (done or cancelled) once this returns, so `ov` and
      // the buffer are free again; a read that completed before the cancel
      // still counts.
      DWORD n = 0;
      if (::GetOverlappedResult(read_.get(), &ov, &n, TRUE)) {
        if (n > 0) return static_cast<size_t>(n);
      } else if (::GetLastError() != ERROR_OPERATION_ABORTED) {
        return failed(::GetLastError());
      }
      if (wait_error != 0) return WinError("wait for output", wait_error);
    }
  }

  Result<size_t> ReadNow(char* buffer, size_t size) override {
    DWORD available = 0;
    if (!::PeekNamedPipe(read_.get(), nullptr, 0, nullptr, &available,
                         nullptr)) {
      return failed(::GetLastError());
    }
    if (available == 0) return 0;
    OVERLAPPED ov;
    ::ZeroMemory(&ov, sizeof ov);
    ov.hEvent = io_.get();
    if (!::ReadFile(read_.get(), buffer, std::min(available, clampedSize(size)),
                    nullptr, &ov)) {
      if (::GetLastError() != ERROR_IO_PENDING) return failed(::GetLastError());
      // The bytes are there, so this is not expected to wait; should it, it
      // is cancelled rather than waited for.
      if (::WaitForSingleObject(io_.get(), 0) != WAIT_OBJECT_0) {
        ::CancelIoEx(read_.get(), &ov);
      }
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(read_.get(), &ov, &n, TRUE)) {
      if (::GetLastError() == ERROR_OPERATION_ABORTED) return 0;
      return failed(::GetLastError());
    }
    return static_cast<size_t>(n);
  }

  intptr_t write_end() const override {
    return reinterpret_cast<intptr_t>(write_.get());
  }

 private:
  static DWORD clampedSize(size_t size) {
    return static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
  }

  static Error failed(DWORD code) {
    // The write end is this object's, so the pipe never ends.
    if (code == ERROR_BROKEN_PIPE) {
      return Error::Msg("output pipe ended", ErrorKind::kClosed);
    }
    return WinError("read output pipe", code);
  }

  const ScopedHandle read_;   // overlapped
  const ScopedHandle write_;  // inheritable
  const ScopedHandle io_;     // completion of a pending read
};

}  // namespace

Result<std::unique_ptr<OutputPipe>> OutputPipe::Create() {
  ScopedHandle read, write;
  if (Error err = MakeOverlappedPipe(&read, &write)) return err;
  ScopedHandle io(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io.valid()) return LastWinError("CreateEvent");
  return std::unique_ptr<OutputPipe>(
      new WinOutputPipe(std::move(read), std::move(write), std::move(io)));
}

}  // namespace zorvane
