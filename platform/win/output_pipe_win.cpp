#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/output_pipe.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

class WinOutputPipe final : public OutputPipe {
 public:
  WinOutputPipe(ScopedHandle read, ScopedHandle write, ScopedHandle io,
                ScopedHandle wake)
      : read_(std::move(read)),
        write_(std::move(write)),
        io_(std::move(io)),
        wake_(std::move(wake)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
    for (;;) {
      if (!stopped_.load() &&
          ::WaitForSingleObject(wake_.get(), 0) == WAIT_OBJECT_0) {
        stopped_.store(true);
      }
      if (stopped_.load()) return readAvailable(buffer, want);
      OVERLAPPED ov;
      ::ZeroMemory(&ov, sizeof ov);
      ov.hEvent = io_.get();
      if (!::ReadFile(read_.get(), buffer, want, nullptr, &ov) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        return ended(::GetLastError());
      }
      HANDLE events[2] = {io_.get(), wake_.get()};
      DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woke != WAIT_OBJECT_0) ::CancelIoEx(read_.get(), &ov);
      // The read is over (done or cancelled) once this returns, so `ov` and
      // the buffer are free again; a read that completed before the cancel
      // still counts.
      DWORD n = 0;
      if (::GetOverlappedResult(read_.get(), &ov, &n, TRUE)) {
        if (n > 0) return static_cast<size_t>(n);
      } else if (::GetLastError() != ERROR_OPERATION_ABORTED) {
        return ended(::GetLastError());
      }
    }
  }

  void Stop() override { ::SetEvent(wake_.get()); }

  intptr_t write_end() const override {
    return reinterpret_cast<intptr_t>(write_.get());
  }

 private:
  // What the pipe holds now, without waiting for more.
  Result<size_t> readAvailable(char* buffer, DWORD want) {
    DWORD available = 0;
    if (!::PeekNamedPipe(read_.get(), nullptr, 0, nullptr, &available,
                         nullptr)) {
      return ended(::GetLastError());
    }
    if (available == 0) {
      return Error::Msg("output pipe stopped", ErrorKind::kClosed);
    }
    OVERLAPPED ov;
    ::ZeroMemory(&ov, sizeof ov);
    ov.hEvent = io_.get();
    if (!::ReadFile(read_.get(), buffer, std::min(available, want), nullptr,
                    &ov)) {
      if (::GetLastError() != ERROR_IO_PENDING) return ended(::GetLastError());
      // The bytes are there, so this is not expected to wait; should it, it
      // is cancelled rather than waited for.
      if (::WaitForSingleObject(io_.get(), 0) != WAIT_OBJECT_0) {
        ::CancelIoEx(read_.get(), &ov);
      }
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(read_.get(), &ov, &n, TRUE) || n == 0) {
      return Error::Msg("output pipe stopped", ErrorKind::kClosed);
    }
    return static_cast<size_t>(n);
  }

  static Error ended(DWORD code) {
    if (code == ERROR_BROKEN_PIPE) {
      return Error::Msg("output pipe ended", ErrorKind::kClosed);
    }
    return WinError("read output pipe", code);
  }

  const ScopedHandle read_;   // overlapped
  const ScopedHandle write_;  // inheritable
  const ScopedHandle io_;     // completion of a pending read
  const ScopedHandle wake_;   // set by Stop, and stays set
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::unique_ptr<OutputPipe>> OutputPipe::Create() {
  ScopedHandle read, write;
  if (Error err = MakeOverlappedPipe(&read, &write)) return err;
  ScopedHandle io(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io.valid() || !wake.valid()) return LastWinError("CreateEvent");
  return std::unique_ptr<OutputPipe>(new WinOutputPipe(
      std::move(read), std::move(write), std::move(io), std::move(wake)));
}

}  // namespace zorvane
