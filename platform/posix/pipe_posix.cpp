#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/posix/peer_policy.h"
#include "platform/posix/posix_error.h"

namespace zorvane {
namespace {

using Clock = std::chrono::steady_clock;

Error ClosedError(std::string_view what) {
  return Error::Msg(std::string(what) + ": closed", ErrorKind::kClosed);
}

// The abstract address "\0NAME": no file, gone with the last socket.
struct AbstractAddress {
  sockaddr_un addr;
  socklen_t length;
};

Result<AbstractAddress> MakeAddress(const std::string& name) {
  AbstractAddress a;
  std::memset(&a.addr, 0, sizeof a.addr);
  a.addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof a.addr.sun_path) {
    return Error::Msg("pipe name \"" + name + "\": empty or too long");
  }
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// Milliseconds left until `deadline` for poll, never negative.
int RemainingMs(Clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

PipePeer PeerOf(int fd) {
  PipePeer peer;
  std::optional<uid_t> uid;
  ucred cred;
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    uid = cred.uid;
  }
  peer.allowed = IsPeerAllowed(uid, ::geteuid());
  return peer;
}

// Counts the calls using a descriptor so that Close, which may come from any
// thread, closes it only once no call can still be polling on it: a
// descriptor number closed under a poll may be reused by an unrelated open.
class FdUsers {
 public:
  explicit FdUsers(ScopedFd fd) : fd_(std::move(fd)) {}

  // The descriptor for one call, or -1 once closed; pair with End.
  int Begin() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return -1;
    ++users_;
    return fd_.get();
  }
  void End() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--users_ == 0 && closed_) fd_.Reset();
  }
  // Marks the descriptor closed; `wake` runs under the lock on the still open
  // descriptor to end the calls in progress. Returns false when already closed.
  template <typename Wake>
  bool Close(Wake wake) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    wake(fd_.get());
    if (users_ == 0) fd_.Reset();
    return true;
  }

 private:
  Mutex mu_;
  ScopedFd fd_ GUARDED_BY(mu_);
  int users_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

class FdUse {
 public:
  explicit FdUse(FdUsers& users) : users_(users), fd_(users.Begin()) {}
  ~FdUse() {
    if (fd_ >= 0) users_.End();
  }
  FdUse(const FdUse&) = delete;
  FdUse& operator=(const FdUse&) = delete;
  int fd() const { return fd_; }

 private:
  FdUsers& users_;
  int fd_;
};

class PosixPipeConnection final : public PipeConnection {
 public:
  PosixPipeConnection(ScopedFd socket, std::string name)
      : peer_(PeerOf(socket.get())),
        name_(std::move(name)),
        socket_(std::move(socket)) {}
  ~PosixPipeConnection() override { Close(); }

  Result<size_t> Read(char* buffer, size_t size,
                      std::chrono::milliseconds timeout) override {
    FdUse use(socket_);
    if (use.fd() < 0) return ClosedError("read " + name_);
    if (size == 0) return size_t{0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      ssize_t n = ::recv(use.fd(), buffer, size, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      // Close shuts the socket down, which ends a read with 0 as well.
      if (n == 0) return ClosedError("read " + name_);
      if (errno == ECONNRESET) return ClosedError("read " + name_);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("read " + name_, errno);
      if (Error err = waitFor(use.fd(), POLLIN, deadline, "read")) return err;
    }
  }

  Error Write(std::string_view data,
              std::chrono::milliseconds timeout) override {
    FdUse use(socket_);
    if (use.fd() < 0) return ClosedError("write " + name_);
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
      ssize_t n = ::send(use.fd(), data.data(), data.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) {
        return ClosedError("write " + name_);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("write " + name_, errno);
      if (Error err = waitFor(use.fd(), POLLOUT, deadline, "write")) return err;
    }
    return {};
  }

  void Close() override {
    // shutdown wakes a poll on this socket in any thread and tells the peer
    // at once; the descriptor itself goes when the last call has left.
    socket_.Close([](int fd) { ::shutdown(fd, SHUT_RDWR); });
  }

  PipePeer peer() const override { return peer_; }

 private:
  // Waits until `fd` is ready for `events` or the deadline passes. A hang-up
  // or error counts as ready: the next call reports it.
  Error waitFor(int fd, short events, Clock::time_point deadline,
                std::string_view op) {
    pollfd pfd = {fd, events, 0};
    for (;;) {
      int n = ::poll(&pfd, 1, RemainingMs(deadline));
      if (n > 0) return {};
      if (n == 0) {
        return Error::Msg(std::string(op) + " " + name_ + ": timed out",
                          ErrorKind::kTimedOut);
      }
      if (errno != EINTR)
        return ErrnoError(std::string(op) + " " + name_, errno);
    }
  }

  const PipePeer peer_;
  const std::string name_;  // "@NAME", for messages
  FdUsers socket_;
};

class PosixPipeListener final : public PipeListener {
 public:
  PosixPipeListener(ScopedFd socket, ScopedFd wake, std::string name)
      : name_(std::move(name)),
        wake_(std::move(wake)),
        socket_(std::move(socket)) {}
  ~PosixPipeListener() override { Close(); }

  Result<std::unique_ptr<PipeConnection>> Accept() override {
    FdUse use(socket_);
    if (use.fd() < 0) return ClosedError("accept " + name_);
    pollfd pfds[2] = {{use.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(pfds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("accept " + name_, errno);
      }
      if (pfds[1].revents != 0) return ClosedError("accept " + name_);
      if (pfds[0].revents == 0) continue;
      // Non-blocking: another Accept may have taken the client since poll.
      int fd = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        return std::unique_ptr<PipeConnection>(
            new PosixPipeConnection(ScopedFd(fd), name_));
      }
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return ErrnoError("accept " + name_, errno);
    }
  }

  void Close() override {
    // The event stays readable once written, so every Accept, now and later,
    // sees it.
    socket_.Close([this](int) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    });
  }

 private:
  const std::string name_;
  const ScopedFd wake_;  // an eventfd that Close signals
  FdUsers socket_;
};

}  // namespace

std::string PipeDisplayName(const std::string& name) { return "@" + name; }

Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name) {
  const std::string display = PipeDisplayName(name);
  auto address = MakeAddress(name);
  if (!address.ok()) return address.error().Wrap("listen " + display);
  ScopedFd socket(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return ErrnoError("socket " + display, errno);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->addr),
             address->length) != 0) {
    int err = errno;
    Error failed = ErrnoError("bind " + display, err);
    if (err == EADDRINUSE) {
      // Another listener holds the name: the one failure callers take for
      // a second Core.
      return Error::Msg(failed.message(), ErrorKind::kPipeInUse, err);
    }
    return failed;
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    return ErrnoError("listen " + display, errno);
  }
  ScopedFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return ErrnoError("eventfd", errno);
  return std::unique_ptr<PipeListener>(
      new PosixPipeListener(std::move(socket), std::move(wake), display));
}

Result<std::unique_ptr<PipeConnection>> DialPipe(
    const std::string& name, std::chrono::milliseconds timeout) {
  const std::string display = PipeDisplayName(name);
  auto address = MakeAddress(name);
  if (!address.ok()) return address.error().Wrap("connect " + display);
  ScopedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return ErrnoError("socket " + display, errno);
  // A listener whose backlog is full makes connect wait, for at most the
  // send timeout (zero would mean forever).
  auto wait = std::max(timeout, std::chrono::milliseconds(1));
  timeval tv = {static_cast<time_t>(wait.count() / 1000),
                static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(socket.get(),
                   reinterpret_cast<const sockaddr*>(&address->addr),
                   address->length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == ECONNREFUSED || err == ENOENT) {
      // Nobody listens on the name: the system's text, the kind callers test.
      Error refused = ErrnoError("connect " + display, err);
      return Error::Msg(refused.message(), ErrorKind::kNotFound, err);
    }
    if (err == EAGAIN) {
      return Error::Msg("connect " + display + ": timed out",
                        ErrorKind::kTimedOut, err);
    }
    return ErrnoError("connect " + display, err);
  }
  timeval none = {0, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return std::unique_ptr<PipeConnection>(
      new PosixPipeConnection(std::move(socket), display));
}

}  // namespace zorvane
