#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/win/pipe_claim.h"
#include "platform/win/pipe_holder.h"
#include "platform/win/pipe_security.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kBufferSize = 4096;
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                            PIPE_REJECT_REMOTE_CLIENTS;

Error ClosedError(std::string_view what) {
  return Error::Msg(std::string(what) + ": closed", ErrorKind::kClosed);
}

Error TimedOutError(std::string_view what) {
  return Error::Msg(std::string(what) + ": timed out", ErrorKind::kTimedOut);
}

// The codes that say the other end has gone or is going.
bool IsPeerGone(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED ||
         code == ERROR_NO_DATA;
}

// Milliseconds left until `deadline` for a wait, never INFINITE.
DWORD RemainingMs(Clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  int64_t ms = std::clamp<int64_t>(left.count(), 0, INFINITE - 1);
  return static_cast<DWORD>(ms);
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  // A timeout of days means "no deadline" in practice; keep clear of overflow.
  constexpr auto kLongest = std::chrono::hours(24 * 365);
  return Clock::now() + std::min<std::chrono::milliseconds>(timeout, kLongest);
}

Result<ScopedHandle> NewEvent() {
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return LastWinError("CreateEvent");
  return event;
}

// How an overlapped operation ended.
struct Completion {
  DWORD bytes = 0;
  DWORD error = 0;           // 0 when the operation succeeded
  bool interrupted = false;  // the close event was set
  bool timed_out = false;
};

// Waits for an overlapped operation on `h` that is pending, for `wake` or for
// the deadline. On the last two it cancels the operation and still waits for
// it to finish, so that the system has let go of `ov` and the buffer when
// this returns; an operation that completed just as it was cancelled reports
// its bytes.
Completion AwaitIo(HANDLE h, OVERLAPPED& ov, HANDLE wake, DWORD timeout_ms) {
  Completion c;
  HANDLE waits[2] = {ov.hEvent, wake};
  DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
  if (w != WAIT_OBJECT_0) {
    c.interrupted = w == WAIT_OBJECT_0 + 1;
    c.timed_out = w == WAIT_TIMEOUT;
    ::CancelIoEx(h, &ov);
  }
  if (!::GetOverlappedResult(h, &ov, &c.bytes, TRUE))
    c.error = ::GetLastError();
  return c;
}

// Counts the calls using a handle so that Close, which may come from any
// thread, closes it only once no operation can still refer to it.
class HandleUsers {
 public:
  explicit HandleUsers(ScopedHandle h) : h_(std::move(h)) {}

  // The handle for one call, or null once closed; pair with End.
  HANDLE Begin() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return nullptr;
    ++users_;
    return h_.get();
  }
  void End() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--users_ == 0 && closed_) h_.Reset();
  }
  // Marks the handle closed; `wake` runs under the lock on the still open
  // handle to end the operations in progress.
  template <typename Wake>
  void Close(Wake wake) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    wake(h_.get());
    if (users_ == 0) h_.Reset();
  }

 private:
  Mutex mu_;
  ScopedHandle h_ GUARDED_BY(mu_);
  int users_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

class HandleUse {
 public:
  explicit HandleUse(HandleUsers& users) : users_(users), h_(users.Begin()) {}
  ~HandleUse() {
    if (h_ != nullptr) users_.End();
  }
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  HANDLE get() const { return h_; }

 private:
  HandleUsers& users_;
  HANDLE h_;
};

// Either end of a connected pipe instance. Closing the handle (and not
// DisconnectNamedPipe, which would discard what the peer has not read yet)
// ends the connection, so a reply written just before Close still arrives.
class WinPipeConnection final : public PipeConnection {
 public:
  WinPipeConnection(ScopedHandle pipe, ScopedHandle close_event,
                    std::string name, PipePeer peer)
      : peer_(peer),
        name_(std::move(name)),
        close_event_(std::move(close_event)),
        pipe_(std::move(pipe)) {}
  ~WinPipeConnection() override { Close(); }

  Result<size_t> Read(char* buffer, size_t size,
                      std::chrono::milliseconds timeout) override {
    HandleUse use(pipe_);
    if (use.get() == nullptr) return ClosedError("read " + name_);
    if (size == 0) return size_t{0};
    auto event = NewEvent();
    if (!event.ok()) return event.error();
    const DWORD chunk = static_cast<DWORD>(
        std::min<size_t>(size, std::numeric_limits<DWORD>::max()));
    const auto deadline = DeadlineAfter(timeout);
    for (;;) {
      OVERLAPPED ov = {};
      ov.hEvent = event->get();
      Completion c;
      if (!::ReadFile(use.get(), buffer, chunk, nullptr, &ov)) {
        DWORD err = ::GetLastError();
        if (err != ERROR_IO_PENDING) {
          c.error = err;
        } else {
          c = AwaitIo(use.get(), ov, close_event_.get(), RemainingMs(deadline));
        }
      } else if (!::GetOverlappedResult(use.get(), &ov, &c.bytes, FALSE)) {
        c.error = ::GetLastError();
      }
      if (c.error == 0 && c.bytes > 0) return static_cast<size_t>(c.bytes);
      if (c.interrupted || IsPeerGone(c.error)) {
        return ClosedError("read " + name_);
      }
      if (c.timed_out) return TimedOutError("read " + name_);
      if (c.error == ERROR_OPERATION_ABORTED) {
        // Cancelled by Close before its event could be seen.
        return ClosedError("read " + name_);
      }
      if (c.error != 0) return WinError("read " + name_, c.error);
      // A zero-byte write by the peer completes a read with nothing; wait on.
      if (RemainingMs(deadline) == 0) return TimedOutError("read " + name_);
    }
  }

  Error Write(std::string_view data,
              std::chrono::milliseconds timeout) override {
    HandleUse use(pipe_);
    if (use.get() == nullptr) return ClosedError("write " + name_);
    auto event = NewEvent();
    if (!event.ok()) return event.error();
    const auto deadline = DeadlineAfter(timeout);
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(
          std::min<size_t>(data.size(), std::numeric_limits<DWORD>::max()));
      OVERLAPPED ov = {};
      ov.hEvent = event->get();
      Completion c;
      if (!::WriteFile(use.get(), data.data(), chunk, nullptr, &ov)) {
        DWORD err = ::GetLastError();
        if (err != ERROR_IO_PENDING) {
          c.error = err;
        } else {
          c = AwaitIo(use.get(), ov, close_event_.get(), RemainingMs(deadline));
        }
      } else if (!::GetOverlappedResult(use.get(), &ov, &c.bytes, FALSE)) {
        c.error = ::GetLastError();
      }
      if (c.error == 0) {
        data.remove_prefix(c.bytes);
        if (c.bytes == 0 && RemainingMs(deadline) == 0) {
          return TimedOutError("write " + name_);
        }
        continue;
      }
      if (c.interrupted || IsPeerGone(c.error)) {
        return ClosedError("write " + name_);
      }
      if (c.timed_out) return TimedOutError("write " + name_);
      if (c.error == ERROR_OPERATION_ABORTED) {
        return ClosedError("write " + name_);
      }
      return WinError("write " + name_, c.error);
    }
    return {};
  }

  void Close() override {
    pipe_.Close([this](HANDLE h) {
      ::SetEvent(close_event_.get());
      ::CancelIoEx(h, nullptr);
    });
  }

  PipePeer peer() const override { return peer_; }

 private:
  const PipePeer peer_;
  const std::string name_;          // \\.\pipe\NAME, for messages
  const ScopedHandle close_event_;  // set once by Close
  HandleUsers pipe_;
};

Result<std::unique_ptr<PipeConnection>> MakeConnection(ScopedHandle pipe,
                                                       std::string name,
                                                       PipePeer peer) {
  auto close_event = NewEvent();
  if (!close_event.ok()) return close_event.error();
  return std::unique_ptr<PipeConnection>(new WinPipeConnection(
      std::move(pipe), std::move(*close_event), std::move(name), peer));
}

// An instance of the pipe \\.\pipe\NAME at `path`; `first_flag` is
// FILE_FLAG_FIRST_PIPE_INSTANCE when claiming the name.
Result<ScopedHandle> CreateInstance(const std::wstring& path,
                                    const std::string& name,
                                    const PipeSecurity& security,
                                    DWORD first_flag) {
  SECURITY_ATTRIBUTES sa = security.attributes();
  ScopedHandle h(::CreateNamedPipeW(
      path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first_flag,
      kPipeMode, PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa));
  if (!h.valid()) {
    DWORD code = ::GetLastError();
    if (first_flag != 0) return PipeClaimError(name, code);
    return WinError("open " + name, code);
  }
  return h;
}

// Serves the pipe with one instance waiting for a client at a time: Accept
// hands the connected instance to the new connection and creates the next.
class WinPipeListener final : public PipeListener {
 public:
  WinPipeListener(std::wstring path, std::string name, PipeSecurity security,
                  ScopedHandle first, ScopedHandle close_event)
      : path_(std::move(path)),
        name_(std::move(name)),
        security_(std::move(security)),
        close_event_(std::move(close_event)),
        waiting_(std::move(first)) {}
  ~WinPipeListener() override { Close(); }

  Result<std::unique_ptr<PipeConnection>> Accept() override {
    MutexLock serial(accept_mu_);
    HANDLE instance;
    {
      MutexLock lock(mu_);
      if (closed_) return ClosedError("accept " + name_);
      if (!waiting_.valid()) {
        auto next = CreateInstance(path_, name_, security_, 0);
        if (!next.ok()) return next.error();
        waiting_ = std::move(*next);
      }
      accepting_ = true;
      instance = waiting_.get();
    }
    Error err = awaitClient(instance);
    MutexLock lock(mu_);
    accepting_ = false;
    if (closed_) {
      // A client that connected while the listener closed is dropped too.
      waiting_.Reset();
      return ClosedError("accept " + name_);
    }
    if (err) {
      waiting_.Reset();
      return err;
    }
    PipePeer peer;
    ULONG pid = 0;
    if (::GetNamedPipeClientProcessId(instance, &pid)) peer.pid = pid;
    ScopedHandle connected = std::move(waiting_);
    // When the next instance cannot be made now, the next Accept tries again
    // and reports the failure.
    auto next = CreateInstance(path_, name_, security_, 0);
    if (next.ok()) waiting_ = std::move(*next);
    return MakeConnection(std::move(connected), name_, peer);
  }

  void Close() override {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::SetEvent(close_event_.get());
    if (!waiting_.valid()) return;
    // The Accept in progress still uses the instance; it closes it itself.
    if (accepting_) {
      ::CancelIoEx(waiting_.get(), nullptr);
    } else {
      waiting_.Reset();
    }
  }

 private:
  // Waits until a client has connected to `instance`; kClosed when the wait
  // was ended by Close.
  Error awaitClient(HANDLE instance) {
    auto event = NewEvent();
    if (!event.ok()) return event.error();
    for (;;) {
      OVERLAPPED ov = {};
      ov.hEvent = event->get();
      DWORD err = 0;
      if (!::ConnectNamedPipe(instance, &ov)) {
        err = ::GetLastError();
        if (err == ERROR_IO_PENDING) {
          Completion c = AwaitIo(instance, ov, close_event_.get(), INFINITE);
          err = c.error;
          if (c.interrupted) return ClosedError("accept " + name_);
        }
      }
      // The client came before the call, or while it was pending.
      if (err == 0 || err == ERROR_PIPE_CONNECTED) return {};
      if (err == ERROR_OPERATION_ABORTED) return ClosedError("accept " + name_);
      if (err == ERROR_NO_DATA) {
        // The client came and went already: ready the same instance again.
        ::DisconnectNamedPipe(instance);
        continue;
      }
      return WinError("accept " + name_, err);
    }
  }

  const std::wstring path_;
  const std::string name_;  // \\.\pipe\NAME, for messages
  const PipeSecurity security_;
  const ScopedHandle close_event_;  // set once by Close
  // One ConnectNamedPipe at a time on the waiting instance; taken before mu_.
  Mutex accept_mu_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  ScopedHandle waiting_ GUARDED_BY(mu_);  // the instance a client can take
  bool accepting_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::string PipeDisplayName(const std::string& name) {
  return "\\\\.\\pipe\\" + name;
}

Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name) {
  std::string display = PipeDisplayName(name);
  std::wstring path = Widen(display);
  auto security = PipeSecurity::Create();
  if (!security.ok()) return security.error().Wrap("listen " + display);
  // FILE_FLAG_FIRST_PIPE_INSTANCE: a name held by another process fails here
  // with access denied (kPipeInUse). Anyone may create the name while no Core
  // holds it, so a holder that is not a Core is told apart (kPipeSquatted).
  auto first =
      CreateInstance(path, display, *security, FILE_FLAG_FIRST_PIPE_INSTANCE);
  if (!first.ok()) {
    if (first.error().Is(ErrorKind::kPipeInUse)) {
      return CheckPipeHolder(display, first.error());
    }
    return first.error();
  }
  auto close_event = NewEvent();
  if (!close_event.ok()) return close_event.error();
  return std::unique_ptr<PipeListener>(new WinPipeListener(
      std::move(path), std::move(display), std::move(*security),
      std::move(*first), std::move(*close_event)));
}

Result<std::unique_ptr<PipeConnection>> DialPipe(
    const std::string& name, std::chrono::milliseconds timeout) {
  const std::string display = PipeDisplayName(name);
  const std::wstring path = Widen(display);
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    // Identification only: the server may learn who we are, not act as us.
    ScopedHandle h(::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr));
    if (h.valid()) {
      PipePeer peer;
      ULONG pid = 0;
      if (::GetNamedPipeServerProcessId(h.get(), &pid)) peer.pid = pid;
      return MakeConnection(std::move(h), display, peer);
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return WinError("open " + display, err);
    // Every instance is taken: wait for the server to offer the next one.
    DWORD left = RemainingMs(deadline);
    if (left == 0) return TimedOutError("open " + display);
    if (!::WaitNamedPipeW(path.c_str(), left)) {
      err = ::GetLastError();
      if (err == ERROR_SEM_TIMEOUT) return TimedOutError("open " + display);
      if (err != ERROR_PIPE_BUSY) return WinError("wait " + display, err);
    }
  }
}

}  // namespace zorvane
