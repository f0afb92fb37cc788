#ifndef ZORVANE_CLIENT_COMMAND_CLIENT_H_
#define ZORVANE_CLIENT_COMMAND_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/ipc/ipc_message.h"
#include "core/ipc/line_reader.h"
#include "core/ipc/pipe_protocol.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/shutdown_signal.h"

namespace zorvane {

// Something the client did, for the caller's diagnostics.
struct ClientEvent {
  enum class Kind {
    kConnected,  // a dial succeeded
    kRetrying,   // a dial failed; the next one comes after `retry_in`
    kPong,       // a heartbeat was answered
    kDropped,    // a heartbeat failed; the connection was dropped and the
                 // next dial comes after `retry_in`
  };
  Kind kind;
  Error error;          // kRetrying, kDropped: what failed
  Duration retry_in{};  // kRetrying, kDropped
};

struct ClientOptions {
  std::string pipe_name = kPipeName;
  // The Core's process id (-core-pid): a server with another pid is not
  // trusted, and dialled again after a pause. 0 trusts any server.
  int64_t core_pid = 0;
  // Sent with every heartbeat PING; left out when empty.
  std::string version;
  // The Core closes a connection silent for 15 seconds.
  Duration heartbeat_interval = std::chrono::seconds(5);
  Duration reply_timeout = std::chrono::seconds(10);
  // How long one dial may wait for a busy pipe (Windows).
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(2);
  // Pauses between failed dials, doubling from min up to max.
  Duration backoff_min = std::chrono::milliseconds(100);
  Duration backoff_max = std::chrono::seconds(5);
  // Runs on the thread of Connect or RunHeartbeat, with no lock of the
  // client held: it may call Request. Optional.
  std::function<void(const ClientEvent&)> on_event;
};

// The Command's end of the Core's local pipe: one connection, requests and
// replies as JSON lines, and the heartbeat that keeps the Core's health
// check satisfied. Logs nothing.
class CommandClient {
 public:
  // `clock` measures back-off pauses, heartbeat intervals and the reply
  // timeout; it must outlive the client.
  CommandClient(ClientOptions options, Clock& clock);
  // Closes the connection. No call may still be running.
  ~CommandClient();
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  // Dials the pipe until it answers: while nobody listens (kNotFound), every
  // instance is busy (kTimedOut) or the server is not the Core of `core_pid`
  // (kPipeSquatted), it pauses on the clock with
  // exponential back-off and tries again. Returns at once when already
  // connected, and the dial's error when it is neither of those two. When
  // `cancel` (may be null) is raised it gives up with the last dial's error,
  // or kClosed when it had not dialled yet.
  Error Connect(ShutdownSignal* cancel) EXCLUDES(link_mu_);
  // Connect, giving up once `patience` has passed on the clock: no pause
  // lasts past that deadline, a last dial is made at it, and that dial's
  // error is returned. Zero patience dials once.
  Error Connect(ShutdownSignal* cancel, Duration patience) EXCLUDES(link_mu_);

  // Sends one request and returns the one reply line as received, line feed
  // included. One request at a time: concurrent callers take turns. kClosed
  // when not connected; kTimedOut when no whole line came within the reply
  // timeout. On any error the connection is dropped, so that a late reply
  // is never taken for the answer to the next request.
  Result<std::string> RequestLine(const IPCMessage& request)
      EXCLUDES(request_mu_, link_mu_);
  // RequestLine, decoded. A reply that does not decode drops the connection
  // too.
  Result<IPCMessage> Request(const IPCMessage& request)
      EXCLUDES(request_mu_, link_mu_);

  // Keeps the connection up and sends PING with the version every heartbeat
  // interval, the first one as soon as it is connected. Any failure drops
  // the connection and, after a back-off pause, dials again: a Core that
  // restarts is found again. Returns, with the connection closed, when
  // `stop` (may be null: never) is raised; a request waiting for its reply
  // is ended then.
  void RunHeartbeat(ShutdownSignal* stop) EXCLUDES(request_mu_, link_mu_);

  // Closes the connection; a request in progress ends with kClosed. Safe from
  // any thread.
  void Disconnect() EXCLUDES(link_mu_);
  bool connected() EXCLUDES(link_mu_);

 private:
  // Connect, with no deadline when `deadline` is empty.
  Error connect(ShutdownSignal* cancel, std::optional<MonoTime> deadline)
      EXCLUDES(link_mu_);
  // DialPipe, and the check of the server's pid against core_pid.
  Result<std::unique_ptr<PipeConnection>> dialCore();

  // The open connection and its reply lines.
  struct Link {
    explicit Link(std::unique_ptr<PipeConnection> connection)
        : pipe(std::move(connection)), replies(*pipe, kMaxLineBytes) {}
    const std::unique_ptr<PipeConnection> pipe;
    LineReader replies;  // used only under request_mu_
  };

  // One request on the current link, under the reply deadline; `used` is
  // set to the link it went out on.
  Result<std::string> roundTrip(const IPCMessage& request,
                                std::shared_ptr<Link>* used)
      REQUIRES(request_mu_) EXCLUDES(link_mu_);
  Result<std::string> exchange(Link& link, const IPCMessage& request)
      REQUIRES(request_mu_);
  std::shared_ptr<Link> currentLink() EXCLUDES(link_mu_);
  // Closes `link` and forgets it, unless another has replaced it already.
  void dropLink(const std::shared_ptr<Link>& link) EXCLUDES(link_mu_);
  Duration nextBackoff(Duration current) const;
  void emit(ClientEvent event) const;

  const ClientOptions options_;
  Clock& clock_;
  // Serialises requests; taken before link_mu_.
  Mutex request_mu_ ACQUIRED_BEFORE(link_mu_);
  // Held only for short moments, so that Disconnect never waits on I/O.
  Mutex link_mu_;
  std::shared_ptr<Link> link_ GUARDED_BY(link_mu_);
};

}  // namespace zorvane

#endif  // ZORVANE_CLIENT_COMMAND_CLIENT_H_
