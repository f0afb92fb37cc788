#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/mutex.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/posix/peer_policy.h"
#include "platform/posix/posix_error.h"
#include "platform/system.h"

namespace zorvane {
namespace {

using Clock = std::chrono::steady_clock;

Error ClosedError(std::string_view what) {
  return Error::Msg(std::string(what) + ": closed", ErrorKind::kClosed);
}

// The address of the socket file at `path`.
struct SocketAddress {
  sockaddr_un addr;
  socklen_t length;
};

Result<SocketAddress> MakeAddress(const std::string& path) {
  SocketAddress a;
  std::memset(&a.addr, 0, sizeof a.addr);
  a.addr.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof a.addr.sun_path) {
    return Error::Msg("socket path longer than " +
                      std::to_string(sizeof a.addr.sun_path - 1) + " bytes");
  }
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

// A pipe's name is a file name in the runtime directory, never a path.
Error CheckName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Error::Msg("pipe name \"" + name + "\" is not a plain file name");
  }
  return {};
}

// Opens the runtime directory for a listener, making it when missing. It
// must be a directory of this user's (not a link), and only this user may
// enter it: the socket's peers are this user and root, and nobody else may
// put a file there.
Result<ScopedFd> OpenOwnRuntimeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoError("create " + dir, errno);
  }
  ScopedFd fd(
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open " + dir, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + dir, errno);
  if (st.st_uid != ::geteuid()) {
    return Error::Msg(dir + " belongs to uid " + std::to_string(st.st_uid) +
                          ", not to uid " + std::to_string(::geteuid()),
                      ErrorKind::kAccessDenied);
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return ErrnoError("chmod " + dir, errno);
  }
  return fd;
}

// A client trusts a socket only in a directory that no user but root and
// itself can change: a file there was put by one of them.
Error CheckRuntimeDirForClient(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    int err = errno;
    Error failed = ErrnoError("stat " + dir, err);
    // No directory: no Core has listened yet.
    if (err == ENOENT) {
      return Error::Msg(failed.message(), ErrorKind::kNotFound, err);
    }
    return failed;
  }
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & 022) != 0) {
    return Error::Msg(dir + " is not a directory that only root or uid " +
                          std::to_string(::geteuid()) + " can change",
                      ErrorKind::kAccessDenied);
  }
  return {};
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
  const std::string name_;  // the socket file's path, for messages
  FdUsers socket_;
};

class PosixPipeListener final : public PipeListener {
 public:
  PosixPipeListener(ScopedFd socket, ScopedFd wake, ScopedFd lock,
                    std::string path)
      : name_(std::move(path)),
        lock_(std::move(lock)),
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
    bool closing = socket_.Close([this](int) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    });
    if (!closing) return;
    // The file goes while the lock is still held, so it is never a
    // successor's file that goes; then the name is free. Only the first
    // Close comes here.
    ::unlink(name_.c_str());
    lock_.Reset();
  }

 private:
  const std::string name_;  // the socket file's path
  ScopedFd lock_;           // the claim on the name, held until Close
  const ScopedFd wake_;     // an eventfd that Close signals
  FdUsers socket_;
};

}  // namespace

std::string PipeDisplayName(const std::string& name) {
  return JoinPath(PipeRuntimeDir(), name);
}

std::string PipeRuntimeDirFor(std::string_view override_dir, uint32_t euid,
                              std::string_view xdg_runtime_dir) {
  if (!override_dir.empty()) return std::string(override_dir);
  if (euid == 0) return "/run/zorvane";
  if (!xdg_runtime_dir.empty()) {
    return JoinPath(std::string(xdg_runtime_dir), "zorvane");
  }
  return "/tmp/zorvane-" + std::to_string(euid);
}

std::string PipeRuntimeDir() {
  return PipeRuntimeDirFor(GetEnv("ZORVANE_RUNTIME_DIR"), ::geteuid(),
                           GetEnv("XDG_RUNTIME_DIR"));
}

Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name) {
  const std::string dir = PipeRuntimeDir();
  const std::string path = JoinPath(dir, name);
  if (Error err = CheckName(name)) return err.Wrap("listen " + path);
  auto address = MakeAddress(path);
  if (!address.ok()) return address.error().Wrap("listen " + path);
  auto dir_fd = OpenOwnRuntimeDir(dir);
  if (!dir_fd.ok()) return dir_fd.error().Wrap("listen " + path);

  // The lock on NAME.lock is the claim on the name: whoever holds it owns
  // the socket file, and a file found without a holder is a leftover of a
  // listener that ended without removing it.
  const std::string lock_name = name + ".lock";
  ScopedFd lock(::openat(dir_fd->get(), lock_name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return ErrnoError("open " + path + ".lock", errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      // A live listener holds the name: the one failure callers take for
      // a second Core.
      Error failed = ErrnoError("bind " + path, EADDRINUSE);
      return Error::Msg(failed.message(), ErrorKind::kPipeInUse, EADDRINUSE);
    }
    return ErrnoError("lock " + path, err);
  }
  if (::unlinkat(dir_fd->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return ErrnoError("remove " + path, errno);
  }

  ScopedFd socket(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return ErrnoError("socket " + path, errno);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->addr),
             address->length) != 0) {
    return ErrnoError("bind " + path, errno);
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return ErrnoError("listen " + path, err);
  }
  ScopedFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) {
    int err = errno;
    ::unlink(path.c_str());
    return ErrnoError("eventfd", err);
  }
  return std::unique_ptr<PipeListener>(new PosixPipeListener(
      std::move(socket), std::move(wake), std::move(lock), path));
}

Result<std::unique_ptr<PipeConnection>> DialPipe(
    const std::string& name, std::chrono::milliseconds timeout) {
  const std::string dir = PipeRuntimeDir();
  const std::string display = JoinPath(dir, name);
  if (Error err = CheckName(name)) return err.Wrap("connect " + display);
  auto address = MakeAddress(display);
  if (!address.ok()) return address.error().Wrap("connect " + display);
  if (Error err = CheckRuntimeDirForClient(dir)) {
    return err.Wrap("connect " + display);
  }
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
    if (err == EACCES || err == EPERM) {
      Error denied = ErrnoError("connect " + display, err);
      return Error::Msg(denied.message(), ErrorKind::kAccessDenied, err);
    }
    return ErrnoError("connect " + display, err);
  }
  timeval none = {0, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  auto conn = std::make_unique<PosixPipeConnection>(std::move(socket), display);
  // Only root or this user could have made the file; the server that
  // answers on it must be one of them too.
  if (!conn->peer().allowed) {
    return Error::Msg("connect " + display + ": the server runs as uid " +
                          std::to_string(conn->peer().uid),
                      ErrorKind::kAccessDenied);
  }
  return std::unique_ptr<PipeConnection>(std::move(conn));
}

}  // namespace zorvane
