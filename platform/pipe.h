#ifndef ZORVANE_PLATFORM_PIPE_H_
#define ZORVANE_PLATFORM_PIPE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvane {

// Who is at the other end of a connection, as far as the system tells.
struct PipePeer {
  int64_t pid = 0;
  int64_t uid = -1;  // POSIX only; -1 on Windows
  // Whether the peer may be served: on Linux root or this process's own
  // user (IsPeerAllowed, platform/posix/peer_policy.h); on Windows always
  // (the pipe's DACL admits only LocalSystem and Administrators).
  bool allowed = true;
};

// One accepted (or dialled) connection: a byte stream.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Reads what is available, up to `size` bytes, waiting at most `timeout`.
  // kTimedOut when nothing came in time; kClosed when the other end has gone.
  virtual Result<size_t> Read(char* buffer, size_t size,
                              std::chrono::milliseconds timeout) = 0;
  // Writes all of `data` in one write where the system allows, waiting at
  // most `timeout` for a peer that does not read (kTimedOut).
  virtual Error Write(std::string_view data,
                      std::chrono::milliseconds timeout) = 0;
  // Closes the connection; a Read or Write blocked on another thread returns
  // kClosed. Safe to call more than once and from any thread.
  virtual void Close() = 0;
  virtual PipePeer peer() const = 0;
};

// The server end of the Core's local pipe.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Blocks until a client connects. kClosed once Close was called.
  virtual Result<std::unique_ptr<PipeConnection>> Accept() = 0;
  // Ends Accept, now and later. Safe from any thread, more than once.
  virtual void Close() = 0;
};

// The pipe `name` as the system shows it, for messages: \\.\pipe\NAME on
// Windows, the socket file's path (PipeRuntimeDir()/NAME) on Linux.
std::string PipeDisplayName(const std::string& name);

#ifndef _WIN32
// The directory of the Linux socket files: $ZORVANE_RUNTIME_DIR when set,
// else /run/zorvane for root, $XDG_RUNTIME_DIR/zorvane for another user, and
// /tmp/zorvane-UID without that. A listener makes it, owned by its user and
// closed to everyone else.
std::string PipeRuntimeDir();
std::string PipeRuntimeDirFor(std::string_view override_dir, uint32_t euid,
                              std::string_view xdg_runtime_dir);
#endif

// Claims the pipe `name` exclusively and listens on it.
// Windows: \\.\pipe\NAME, byte mode, 4096-byte buffers, unlimited instances,
// remote clients rejected, first instance only, a protected DACL granting
// LocalSystem and Administrators. Linux: a Unix stream socket file NAME in
// PipeRuntimeDir(), claimed by a lock on NAME.lock there for the listener's
// lifetime; a socket file left by a listener that ended is replaced. A name
// that another listener holds fails with kPipeInUse, and only that failure
// has this kind (Windows: the first instance refused with ERROR_ACCESS_DENIED
// or ERROR_PIPE_BUSY, "open \\.\pipe\NAME: Access is denied."; Linux:
// "bind DIR/NAME: Address already in use").
Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name);

// Connects to the pipe `name`. kNotFound when nobody listens; on Windows a
// busy pipe is waited for up to `timeout`. Linux: kAccessDenied when this user
// may not reach the socket, or when its directory or the server that answers
// is neither root's nor this user's.
Result<std::unique_ptr<PipeConnection>> DialPipe(
    const std::string& name, std::chrono::milliseconds timeout);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_PIPE_H_
