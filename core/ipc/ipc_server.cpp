#include "core/ipc/ipc_server.h"

#include <algorithm>

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kHeartbeatWindow = std::chrono::seconds(15);
constexpr auto kFirstAcceptRetry = milliseconds(10);
constexpr auto kLastAcceptRetry = milliseconds(1000);
constexpr size_t kReadBuffer = 4096;
constexpr std::string_view kBanner =
    "[CORE] ========================================";

IPCMessage ErrorReply(std::string text) {
  IPCMessage reply;
  reply.Type = "ERROR";
  reply.Error = std::move(text);
  return reply;
}

IPCMessage Reply(std::string type) {
  IPCMessage reply;
  reply.Type = std::move(type);
  return reply;
}

}  // namespace

IPCServer::IPCServer(Logger& logger, IpcSupervisor& supervisor, Clock& clock,
                     IpcServerOptions options)
    : logger_(logger),
      supervisor_(supervisor),
      clock_(clock),
      options_(std::move(options)) {}

IPCServer::~IPCServer() {
  Stop();
  {
    MutexLock lock(conns_mu_);
    for (const auto& conn : conns_) conn->Close();
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  MutexLock lock(handlers_mu_);
  handlers_cv_.Wait(handlers_mu_,
                    [this]() REQUIRES(handlers_mu_) { return handlers_ == 0; });
}

Error IPCServer::Start() {
  auto listener = ListenPipe(options_.pipe_name);
  if (!listener.ok()) return listener.error();
  listener_ = std::move(listener).value();
#if defined(_WIN32)
  logger_.LogInfo("[CORE] IPC server started on \\\\.\\pipe\\",
                  options_.pipe_name);
#else
  logger_.LogInfo("[CORE] IPC server started on @", options_.pipe_name);
#endif
  accept_thread_ = std::thread([this] { acceptLoop(); });
  return {};
}

void IPCServer::Stop() {
  shutdown_.Raise();
  if (listener_) listener_->Close();
  MutexLock lock(conns_mu_);
  if (active_conn_) active_conn_->Close();
}

bool IPCServer::IsHealthy() {
  MonoTime now = clock_.Now();
  MutexLock lock(heartbeat_mu_);
  return last_heartbeat_ && now - *last_heartbeat_ < kHeartbeatWindow;
}

void IPCServer::updateHeartbeat() {
  MonoTime now = clock_.Now();
  MutexLock lock(heartbeat_mu_);
  last_heartbeat_ = now;
}

void IPCServer::acceptLoop() {
  Duration retry = kFirstAcceptRetry;
  for (;;) {
    auto accepted = listener_->Accept();
    if (shutdown_.IsRaised()) {
      if (accepted.ok()) (*accepted)->Close();
      return;
    }
    if (!accepted.ok()) {
      if (accepted.error().Is(ErrorKind::kClosed)) return;
      logger_.LogWarning("[CORE] IPC accept error: ", accepted.error());
      // A failing system call must not spin: back off up to a second.
      if (!clock_.Sleep(retry, &shutdown_)) return;
      retry = std::min<Duration>(retry * 2, kLastAcceptRetry);
      continue;
    }
    retry = kFirstAcceptRetry;
    std::shared_ptr<PipeConnection> conn = std::move(accepted).value();
    {
      MutexLock lock(conns_mu_);
      active_conn_ = conn;
      conns_.insert(conn);
    }
    startHandler(std::move(conn));
  }
}

void IPCServer::handleConnection(std::shared_ptr<PipeConnection> conn) {
  struct Closer {
    IPCServer* server;
    std::shared_ptr<PipeConnection>& conn;
    ~Closer() {
      conn->Close();
      MutexLock lock(server->conns_mu_);
      server->conns_.erase(conn);
      if (server->active_conn_ == conn) server->active_conn_.reset();
    }
  } closer{this, conn};

  PipePeer peer = conn->peer();
  if (!peer.allowed) {
    logger_.LogWarning("[CORE] IPC client refused: uid=", peer.uid,
                       " pid=", peer.pid);
    return;
  }
  logger_.LogDebug("[CORE] Command connected via IPC");

  std::string pending;  // bytes read beyond the lines handled so far
  char buffer[kReadBuffer];
  for (;;) {
    if (shutdown_.IsRaised()) return;
    auto deadline = steady_clock::now() + options_.read_deadline;
    size_t scanned = 0;
    size_t newline;
    while ((newline = pending.find('\n', scanned)) == std::string::npos) {
      scanned = pending.size();
      if (pending.size() > options_.max_line) {
        logger_.LogWarning("[CORE] IPC line longer than ", options_.max_line,
                           " bytes, closing connection");
        return;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                           steady_clock::now());
      if (left <= milliseconds::zero()) {
        logger_.LogDebug("[CORE] IPC read error: i/o timeout");
        return;
      }
      auto n = conn->Read(buffer, sizeof buffer, left);
      if (!n.ok()) {
        if (n.error().Is(ErrorKind::kClosed) && !shutdown_.IsRaised()) {
          return;  // the client went away
        }
        logger_.LogDebug("[CORE] IPC read error: ",
                         n.error().Is(ErrorKind::kTimedOut)
                             ? std::string("i/o timeout")
                             : n.error().message());
        return;
      }
      if (*n == 0) return;
      pending.append(buffer, *n);
    }
    if (newline > options_.max_line) {
      logger_.LogWarning("[CORE] IPC line longer than ", options_.max_line,
                         " bytes, closing connection");
      return;
    }
    std::string line = pending.substr(0, newline + 1);
    pending.erase(0, newline + 1);

    auto message = DecodeIPCMessage(line);
    if (!message.ok()) {
      logger_.LogWarning("[CORE] IPC invalid JSON: ", message.error());
      continue;
    }
    IPCMessage reply = handleMessage(*message);
    sendResponse(*conn, reply);
  }
}

void IPCServer::sendResponse(PipeConnection& conn, const IPCMessage& reply) {
  Error err = conn.Write(EncodeIPCMessage(reply), options_.write_deadline);
  if (err.Is(ErrorKind::kTimedOut)) {
    // A client that does not read its replies would pin this thread.
    logger_.LogWarning(
        "[CORE] IPC client does not read its replies, closing connection");
    conn.Close();
  }
}

IPCMessage IPCServer::handleMessage(const IPCMessage& message) {
  const std::string& type = message.Type;
  if (type == "PING") {
    updateHeartbeat();
    if (!message.Version.empty())
      supervisor_.SetCommandVersion(message.Version);
    return Reply("PONG");
  }
  if (type == "STATUS") return handleStatus();
  if (type == "APPLY_UPDATE") return handleApplyUpdate(message);
  if (type == "CORE_UPDATE") return handleCoreUpdate(message);
  if (type == "CLEAR_DISTRESS") return handleClearDistress();
  return ErrorReply("unknown message type");
}

IPCMessage IPCServer::handleStatus() {
  IPCMessage reply = Reply("STATUS");
  reply.Version = supervisor_.RecordedVersion();
  return reply;
}

IPCMessage IPCServer::handleApplyUpdate(const IPCMessage& message) {
  if (message.Path.empty()) return ErrorReply("path required");
  CoreState busy_state;
  if (!supervisor_.TryBeginUpdate(CoreState::kSwapping, &busy_state)) {
    logger_.LogWarning(
        "[CORE] Update rejected: Core is busy (state=", busy_state, ")");
    return Reply("BUSY");
  }
  logger_.LogInfo("[CORE] Received APPLY_UPDATE for: ", message.Path);
  supervisor_.LaunchApplyUpdate(message.Path);
  return Reply("OK");
}

IPCMessage IPCServer::handleCoreUpdate(const IPCMessage& message) {
  if (message.Path.empty()) return ErrorReply("path required");
  CoreState busy_state;
  if (!supervisor_.TryBeginUpdate(CoreState::kHandoff, &busy_state)) {
    logger_.LogWarning(
        "[CORE] Core update rejected: Core is busy (state=", busy_state, ")");
    return Reply("BUSY");
  }
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] CORE_UPDATE received");
  logger_.LogInfo("[CORE] Path: ", message.Path);
  logger_.LogInfo("[CORE] Hash: ", message.ExpectedHash);
  logger_.LogInfo("[CORE] Architecture: SCM Service Restart");
  logger_.LogInfo(kBanner);
  supervisor_.LaunchCoreUpdate(message.Path, message.ExpectedHash);
  return Reply("OK");
}

IPCMessage IPCServer::handleClearDistress() {
  if (!supervisor_.CanClearDistress()) {
    return ErrorReply("cannot clear distress: not healthy");
  }
  supervisor_.ClearDistress();
  logger_.LogInfo("[CORE] Distress flag cleared by Command");
  return Reply("OK");
}

void IPCServer::startHandler(std::shared_ptr<PipeConnection> conn) {
  {
    MutexLock lock(handlers_mu_);
    ++handlers_;
  }
  // Detached, so that a client that leaves leaves no thread behind.
  std::thread([this, conn = std::move(conn)]() mutable {
    handleConnection(std::move(conn));
    MutexLock lock(handlers_mu_);
    --handlers_;
    handlers_cv_.NotifyAll();
  }).detach();
}

}  // namespace zorvane
