#ifndef ZORVANE_CORE_IPC_IPC_SERVER_H_
#define ZORVANE_CORE_IPC_IPC_SERVER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/core_state.h"
#include "core/ipc/ipc_message.h"
#include "core/logging/logger.h"
#include "core/ipc/ipc_supervisor.h"
#include "core/pipe_service.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/shutdown_signal.h"

namespace zorvane {

// The pipe's name: \\.\pipe\zorvane-core on Windows, @zorvane-core on Linux.
inline constexpr char kPipeName[] = "zorvane-core";

struct IpcServerOptions {
  std::string pipe_name = kPipeName;
  // A line must be complete this long after the handler starts reading it.
  std::chrono::milliseconds read_deadline = std::chrono::seconds(15);
  // A reply not taken by the client in this time closes its connection.
  std::chrono::milliseconds write_deadline = std::chrono::seconds(15);
  // A longer line closes its connection.
  size_t max_line = 1 << 20;
};

// Serves the Core's local pipe: one handler thread per connection, one JSON
// request per line, one reply line each. Records heartbeats for the
// supervisor's health questions.
class IPCServer final : public PipeService {
 public:
  IPCServer(Logger& logger, IpcSupervisor& supervisor, Clock& clock,
            IpcServerOptions options = {});
  // Stops the server, closes every connection and joins every thread.
  ~IPCServer() override;

  // Claims the pipe and starts the accept loop. The listener's error is
  // returned unchanged and nothing is logged.
  Error Start() override;
  // Closes the listener and the newest connection; a second call does
  // nothing. Waits for no thread.
  void Stop() override;
  // A PING arrived less than 15 seconds ago.
  bool IsHealthy() override EXCLUDES(heartbeat_mu_);

  // The reply to one request. Runs on the connection's thread.
  IPCMessage handleMessage(const IPCMessage& message);

 private:
  void acceptLoop();
  void handleConnection(std::shared_ptr<PipeConnection> conn);
  void sendResponse(PipeConnection& conn, const IPCMessage& reply);
  void updateHeartbeat() EXCLUDES(heartbeat_mu_);

  IPCMessage handleStatus();
  IPCMessage handleApplyUpdate(const IPCMessage& message);
  IPCMessage handleCoreUpdate(const IPCMessage& message);
  IPCMessage handleClearDistress();

  // Starts a handler on a detached thread that frees itself when it ends;
  // the destructor waits until every handler has ended.
  void startHandler(std::shared_ptr<PipeConnection> conn)
      EXCLUDES(handlers_mu_);

  Logger& logger_;
  IpcSupervisor& supervisor_;
  Clock& clock_;
  const IpcServerOptions options_;
  // Set by Start before the accept thread exists; closed by Stop.
  std::unique_ptr<PipeListener> listener_;

  Mutex heartbeat_mu_;
  std::optional<MonoTime> last_heartbeat_ GUARDED_BY(heartbeat_mu_);

  ShutdownSignal shutdown_;

  Mutex conns_mu_;
  std::shared_ptr<PipeConnection> active_conn_ GUARDED_BY(conns_mu_);
  // Every open connection, so the destructor can end every handler.
  std::set<std::shared_ptr<PipeConnection>> conns_ GUARDED_BY(conns_mu_);

  std::thread accept_thread_;
  Mutex handlers_mu_;
  CondVar handlers_cv_;
  int handlers_ GUARDED_BY(handlers_mu_) = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_IPC_IPC_SERVER_H_
