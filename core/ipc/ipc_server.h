#ifndef ZORVANE_CORE_IPC_IPC_SERVER_H_
#define ZORVANE_CORE_IPC_IPC_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/core_state.h"
#include "core/ipc/connection_eviction.h"
#include "core/ipc/ipc_message.h"
#include "core/ipc/ipc_supervisor.h"
#include "core/ipc/pipe_protocol.h"
#include "core/ipc/warning_throttle.h"
#include "core/logging/logger.h"
#include "core/pipe_service.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/shutdown_signal.h"
#include "platform/thread.h"

namespace zorvane {

// The connections the Core serves at once. The Command needs one; the rest
// is room for zorvane-ctl and the like.
inline constexpr int kMaxIpcConnections = 32;

// Claims a pipe by name, as ListenPipe does.
using PipeListen =
    std::function<Result<std::unique_ptr<PipeListener>>(const std::string&)>;
// Starts a named thread, as StartThread does: an error, never an exception,
// when the system cannot.
using ThreadStarter = std::function<Result<std::thread>(
    std::string name, std::function<void()> fn)>;

struct IpcServerOptions {
  std::string pipe_name = kPipeName;
  // A line must be complete this long after the handler starts reading it.
  std::chrono::milliseconds read_deadline = std::chrono::seconds(15);
  // A reply not taken by the client in this time closes its connection.
  std::chrono::milliseconds write_deadline = std::chrono::seconds(15);
  // A longer line closes its connection.
  size_t max_line = kMaxLineBytes;
  // Connections served at once. When every place is taken, a new client
  // takes the place of the connection idle longest (ChooseConnectionToEvict),
  // so that clients that hold a place without asking never lock an operator
  // out; when none may be closed, the new one is closed at once, so that no
  // flood of clients can use up the Core's threads.
  int max_connections = kMaxIpcConnections;
  PipeListen listen = ListenPipe;
  // Starts the accept thread and every handler's thread.
  ThreadStarter start_thread = StartThread;
};

// Serves the Core's local pipe: one handler thread per connection, up to
// max_connections at once, one JSON request per line, one reply line each.
// Records heartbeats for the supervisor's health questions.
class IPCServer final : public PipeService {
 public:
  IPCServer(Logger& logger, IpcSupervisor& supervisor, Clock& clock,
            IpcServerOptions options = {});
  // Stops the server, closes every connection and joins every thread.
  ~IPCServer() override;

  // Claims the pipe and starts the accept loop. After Stop it serves again,
  // and closes first the connections the stopped start left open. The
  // listener's error is returned unchanged and nothing is logged; so is a
  // failure to start the accept thread, and the pipe is let go then.
  Error Start() override EXCLUDES(run_mu_);
  // Closes the listener and the newest connection; a second call does
  // nothing. Waits for no thread.
  void Stop() override EXCLUDES(run_mu_);
  // Claims the pipe without serving it yet; Start then serves on it. The
  // listener's error unchanged, and nothing is logged, but for a name held
  // by a process that is not a Core (kPipeSquatted): that is logged and
  // tried again every second for up to two minutes, on the clock.
  Error Claim() override EXCLUDES(run_mu_);
  // The Command's PING arrived less than 15 seconds ago.
  bool IsHealthy() override EXCLUDES(heartbeat_mu_);

  // The reply to one request from `peer`. Runs on the connection's thread.
  IPCMessage handleMessage(const IPCMessage& message, const PipePeer& peer);

 private:
  // What one start serves with, from Start to Stop. The accept thread and
  // the handlers of that start keep it alive.
  struct Run {
    std::unique_ptr<PipeListener> listener;
    ShutdownSignal shutdown;
  };

  // A served connection, and what the choice of one to close knows of it.
  struct Served {
    std::shared_ptr<PipeConnection> conn;
    ServedConnection activity;
    // Closed to make room; its handler has not ended yet.
    bool evicted = false;
  };

  void acceptLoop(const std::shared_ptr<Run>& run);
  // Hands `conn` to a handler thread, or closes it when its peer may not be
  // served, no place is free nor can be freed, or the thread cannot start.
  // On the accept thread.
  void serve(const std::shared_ptr<Run>& run,
             std::shared_ptr<PipeConnection> conn)
      EXCLUDES(handlers_mu_, conns_mu_);
  // Records `conn` as served, under a new id, closing the connection idle
  // longest when every place is taken; none when no place can be freed.
  // Logs the closing at debug level. On the accept thread.
  std::optional<uint64_t> admit(const std::shared_ptr<PipeConnection>& conn)
      EXCLUDES(conns_mu_);
  void handleConnection(Run& run, const std::shared_ptr<PipeConnection>& conn,
                        uint64_t id);
  // Marks connection `id` busy with a request, so that it is not closed to
  // make room; false when it has been closed for that already, and the
  // request must be dropped unanswered. On the connection's thread.
  bool beginRequest(uint64_t id) EXCLUDES(conns_mu_);
  // Its request handled, connection `id` is idle from now. Called before
  // the reply is written: a client that does not take its reply holds its
  // place no better than one that does not ask.
  void endRequest(uint64_t id) EXCLUDES(conns_mu_);
  // Closes connection `id` and forgets it.
  void dropConnection(uint64_t id) EXCLUDES(conns_mu_);
  void handlerEnded() EXCLUDES(handlers_mu_);
  void sendResponse(PipeConnection& conn, const IPCMessage& reply);
  void updateHeartbeat() EXCLUDES(heartbeat_mu_);

  IPCMessage handlePing(const IPCMessage& message, const PipePeer& peer);
  IPCMessage handleStatus();
  IPCMessage handleApplyUpdate(const IPCMessage& message, const PipePeer& peer);
  IPCMessage handleCoreUpdate(const IPCMessage& message, const PipePeer& peer);
  // RESTART: an operator's restart of a Command the Core gave up on.
  IPCMessage handleRestart();
  // Begins an update of `target` from `path` by moving the supervisor to
  // `next`; the reply, logged as `what` rejected, when it cannot begin: ERROR
  // with the reason when the file cannot be used, BUSY while the Core is.
  // `peer` sent it: the Command, or an operator.
  std::optional<IPCMessage> beginUpdate(const std::string& path,
                                        UpdateTarget target, CoreState next,
                                        std::string_view what,
                                        const PipePeer& peer);
  // Whether the request's allow_downgrade stands: an operator's only.
  bool allowDowngrade(const IPCMessage& message, const PipePeer& peer);
  IPCMessage handleClearDistress();

  Logger& logger_;
  IpcSupervisor& supervisor_;
  Clock& clock_;
  const IpcServerOptions options_;

  // Serialises Start and Stop.
  Mutex run_mu_ ACQUIRED_BEFORE(conns_mu_);
  std::shared_ptr<Run> run_ GUARDED_BY(run_mu_);  // none while stopped
  // The accept thread of the latest start; a new start joins it first.
  std::thread accept_thread_ GUARDED_BY(run_mu_);
  // The pipe Claim took, until Start serves on it or Stop lets it go.
  std::unique_ptr<PipeListener> claimed_ GUARDED_BY(run_mu_);

  Mutex heartbeat_mu_;
  std::optional<MonoTime> last_heartbeat_ GUARDED_BY(heartbeat_mu_);

  Mutex conns_mu_;
  std::shared_ptr<PipeConnection> active_conn_ GUARDED_BY(conns_mu_);
  // Every connection whose handler runs, by id in the order of acceptance,
  // so that the destructor can end every handler. Those not evicted hold
  // the max_connections places; those evicted are ending.
  std::map<uint64_t, Served> conns_ GUARDED_BY(conns_mu_);
  uint64_t next_conn_id_ GUARDED_BY(conns_mu_) = 0;

  // Handlers run on detached threads that free themselves when their client
  // leaves; the destructor waits until the count is back to zero.
  Mutex handlers_mu_;
  CondVar handlers_cv_;
  int handlers_ GUARDED_BY(handlers_mu_) = 0;
  // Warnings a flood of clients could repeat: peers that may not be served,
  // connections beyond max_connections, handler threads that did not start.
  WarningThrottle refused_peers_ GUARDED_BY(handlers_mu_);
  // Users whose first refusal has been logged on its own line; later ones
  // go through refused_peers_. Bounded: past the bound, every refusal does.
  std::set<int64_t> refused_uids_ GUARDED_BY(handlers_mu_);
  WarningThrottle refusals_ GUARDED_BY(handlers_mu_);
  WarningThrottle failed_starts_ GUARDED_BY(handlers_mu_);
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_IPC_IPC_SERVER_H_
