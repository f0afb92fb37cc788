#include "core/ipc/ipc_server.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/ipc/line_reader.h"
#include "platform/service_host.h"

namespace zorvane {
namespace {

constexpr auto kHeartbeatWindow = std::chrono::seconds(15);
// The longest version a Command may report; the record is stored and
// shown, so a peer must not grow it without bound.
constexpr size_t kMaxVersionBytes = 256;
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(10);
constexpr auto kLastAcceptRetry = std::chrono::milliseconds(1000);
// A warning that a flood of clients can repeat is logged once, then at most
// once in this period, with the count.
constexpr auto kWarningPeriod = std::chrono::minutes(1);
// Refused users named on a line of their own; a machine has few, and a flood
// of them still costs one line a period.
constexpr size_t kMaxUsersNamed = 64;
// A pipe's name held by a process that is not a Core is tried again this
// often, and for this long before the start fails (the service manager then
// restarts the Core, which tries again).
constexpr auto kSquattedRetry = std::chrono::seconds(1);
constexpr auto kSquattedWait = std::chrono::minutes(2);
constexpr auto kSquattedReport = std::chrono::seconds(30);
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
      options_(std::move(options)),
      refused_peers_(kWarningPeriod),
      refusals_(kWarningPeriod),
      failed_starts_(kWarningPeriod) {}

IPCServer::~IPCServer() {
  Stop();
  std::thread accept;
  {
    MutexLock lock(run_mu_);
    accept.swap(accept_thread_);
  }
  if (accept.joinable()) accept.join();
  // No connection comes any more: end every handler still reading.
  {
    MutexLock lock(conns_mu_);
    for (const auto& [id, served] : conns_) served.conn->Close();
  }
  MutexLock lock(handlers_mu_);
  handlers_cv_.Wait(handlers_mu_,
                    [this]() REQUIRES(handlers_mu_) { return handlers_ == 0; });
}

Error IPCServer::Start() {
  MutexLock lock(run_mu_);
  const std::string display = PipeDisplayName(options_.pipe_name);
  if (run_) return Error::Msg("IPC server on " + display + " already started");
  // The accept loop of the start before ended when Stop closed its listener.
  if (accept_thread_.joinable()) accept_thread_.join();
  // What that start left open is closed now: on Windows an open instance of
  // the pipe keeps its name held.
  {
    MutexLock conns(conns_mu_);
    for (const auto& [id, served] : conns_) served.conn->Close();
  }
  auto run = std::make_shared<Run>();
  if (claimed_) {
    run->listener = std::move(claimed_);
  } else {
    auto listener = options_.listen(options_.pipe_name);
    if (!listener.ok()) return listener.error();
    run->listener = std::move(listener).value();
  }
  auto thread =
      options_.start_thread("zv-ipc-accept", [this, run] { acceptLoop(run); });
  if (!thread.ok()) {
    // Nobody would answer on the pipe: let it go.
    run->listener->Close();
    return thread.error();
  }
  accept_thread_ = std::move(thread).value();
  run_ = std::move(run);
  logger_.LogInfo("[CORE] IPC server started on ", display);
  return {};
}

Error IPCServer::Claim() {
  const std::string display = PipeDisplayName(options_.pipe_name);
  {
    MutexLock lock(run_mu_);
    if (run_ || claimed_) {
      return Error::Msg("IPC server on " + display + " already claimed");
    }
  }
  // A Core yields to a Core that holds the name (kPipeInUse); a squatter is
  // waited out instead, without the lock, so that Stop is never held up.
  auto listener = options_.listen(options_.pipe_name);
  const MonoTime give_up = clock_.Now() + kSquattedWait;
  std::optional<MonoTime> next_report;
  while (!listener.ok() && listener.error().Is(ErrorKind::kPipeSquatted)) {
    const MonoTime now = clock_.Now();
    if (now >= give_up) break;
    if (!next_report || now >= *next_report) {
      logger_.LogError("[CORE] ", listener.error(),
                       " - retrying until the name is free");
      next_report = now + kSquattedReport;
    }
    clock_.Sleep(kSquattedRetry);
    listener = options_.listen(options_.pipe_name);
  }
  if (!listener.ok()) return listener.error();
  MutexLock lock(run_mu_);
  if (run_ || claimed_) {
    (*listener)->Close();
    return Error::Msg("IPC server on " + display + " already claimed");
  }
  claimed_ = std::move(listener).value();
  return {};
}

void IPCServer::Stop() {
  MutexLock lock(run_mu_);
  if (claimed_) {
    claimed_->Close();
    claimed_.reset();
  }
  if (run_) {
    run_->shutdown.Raise();
    run_->listener->Close();
    run_.reset();
  }
  MutexLock conns(conns_mu_);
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

void IPCServer::acceptLoop(const std::shared_ptr<Run>& run) {
  Duration retry = kFirstAcceptRetry;
  for (;;) {
    auto accepted = run->listener->Accept();
    if (run->shutdown.IsRaised()) {
      if (accepted.ok()) (*accepted)->Close();
      return;
    }
    if (!accepted.ok()) {
      if (accepted.error().Is(ErrorKind::kClosed)) return;
      logger_.LogWarning("[CORE] IPC accept error: ", accepted.error());
      // A failing system call must not spin: back off up to a second.
      if (!clock_.Sleep(retry, &run->shutdown)) return;
      retry = std::min<Duration>(retry * 2, kLastAcceptRetry);
      continue;
    }
    retry = kFirstAcceptRetry;
    serve(run, std::move(accepted).value());
  }
}

void IPCServer::serve(const std::shared_ptr<Run>& run,
                      std::shared_ptr<PipeConnection> conn) {
  const PipePeer peer = conn->peer();
  // Each refusal is counted and logged before the connection is closed, so
  // that a client that sees its end sees its warning.
  if (!peer.allowed) {
    uint64_t count;
    {
      MutexLock lock(handlers_mu_);
      // A user's first refusal is named on a line of its own; the rest are
      // counted into one line a period.
      const bool first_of_user = refused_uids_.size() < kMaxUsersNamed &&
                                 refused_uids_.insert(peer.uid).second;
      if (first_of_user) {
        refused_peers_.NoteReported(clock_.Now());
        count = 1;
      } else {
        count = refused_peers_.Note(clock_.Now());
      }
    }
    if (count == 1) {
      logger_.LogWarning("[CORE] IPC client refused: uid=", peer.uid,
                         " pid=", peer.pid);
    } else if (count > 1) {
      logger_.LogWarning("[CORE] IPC clients refused: ", count,
                         " since the last warning, the latest uid=", peer.uid,
                         " pid=", peer.pid);
    }
    conn->Close();
    return;
  }

  const std::optional<uint64_t> id = admit(conn);
  uint64_t count = 0;
  {
    MutexLock lock(handlers_mu_);
    if (id) {
      ++handlers_;
    } else {
      count = refusals_.Note(clock_.Now());
    }
  }
  if (!id) {
    if (count == 1) {
      logger_.LogWarning(
          "[CORE] IPC connection refused: ", options_.max_connections,
          " connections are served already");
    } else if (count > 1) {
      logger_.LogWarning("[CORE] IPC connections refused: ", count,
                         " since the last warning, ", options_.max_connections,
                         " connections are served already");
    }
    conn->Close();
    return;
  }

  // Detached, so that a client that leaves leaves no thread behind.
  auto thread = options_.start_thread(
      "zv-ipc-conn", [this, run = run, conn, id = *id]() mutable {
        handleConnection(*run, conn, id);
        dropConnection(id);
        conn.reset();
        run.reset();
        handlerEnded();
      });
  if (thread.ok()) {
    thread->detach();
    return;
  }
  {
    MutexLock lock(handlers_mu_);
    count = failed_starts_.Note(clock_.Now());
  }
  if (count == 1) {
    logger_.LogWarning(
        "[CORE] IPC connection closed, its handler did not start: ",
        thread.error());
  } else if (count > 1) {
    logger_.LogWarning(
        "[CORE] IPC connections closed, their handlers did not start: ", count,
        " since the last warning, the latest: ", thread.error());
  }
  dropConnection(*id);
  handlerEnded();
}

std::optional<uint64_t> IPCServer::admit(
    const std::shared_ptr<PipeConnection>& conn) {
  const MonoTime now = clock_.Now();
  std::shared_ptr<PipeConnection> evicted;
  Duration idle{};
  uint64_t id;
  {
    MutexLock lock(conns_mu_);
    std::vector<ServedConnection> activity;
    std::vector<Served*> places;
    size_t ending = 0;
    for (auto& [served_id, served] : conns_) {
      if (served.evicted) {
        ++ending;
        continue;
      }
      activity.push_back(served.activity);
      places.push_back(&served);
    }
    const size_t max =
        static_cast<size_t>(std::max(options_.max_connections, 0));
    if (places.size() >= max) {
      // The handlers of evicted connections end as soon as they see the
      // close, none being busy; until then they hold threads, as many as
      // places at most, so that a flood that outruns them stays bounded.
      if (ending >= max) return std::nullopt;
      const std::optional<size_t> victim =
          ChooseConnectionToEvict(activity, now, kMinIdleToEvict);
      if (!victim) return std::nullopt;
      Served& place = *places[*victim];
      place.evicted = true;
      evicted = place.conn;
      idle = now - place.activity.idle_since;
    }
    id = next_conn_id_++;
    conns_.emplace(id, Served{.conn = conn,
                              .activity = {.idle_since = now, .busy = false},
                              .evicted = false});
    active_conn_ = conn;
  }
  if (evicted) {
    // Its handler, reading a line or writing a reply nobody takes, sees the
    // close and ends without a word.
    evicted->Close();
    logger_.LogDebug(
        "[CORE] IPC connection closed to make room for a new one: pid=",
        evicted->peer().pid, " idle for ",
        static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(idle)
                .count()),
        " ms");
  }
  return id;
}

bool IPCServer::beginRequest(uint64_t id) {
  MutexLock lock(conns_mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.evicted) return false;
  it->second.activity.busy = true;
  return true;
}

void IPCServer::endRequest(uint64_t id) {
  const MonoTime now = clock_.Now();
  MutexLock lock(conns_mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.activity.busy = false;
  it->second.activity.idle_since = now;
}

void IPCServer::dropConnection(uint64_t id) {
  std::shared_ptr<PipeConnection> conn;
  {
    MutexLock lock(conns_mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    conn = std::move(it->second.conn);
    conns_.erase(it);
    if (active_conn_ == conn) active_conn_.reset();
  }
  conn->Close();
}

void IPCServer::handlerEnded() {
  MutexLock lock(handlers_mu_);
  --handlers_;
  handlers_cv_.NotifyAll();
}

void IPCServer::handleConnection(Run& run,
                                 const std::shared_ptr<PipeConnection>& conn,
                                 uint64_t id) {
  logger_.LogDebug("[CORE] Command connected via IPC");
  LineReader lines(*conn, options_.max_line);
  for (;;) {
    if (run.shutdown.IsRaised()) return;
    Result<std::string> line = lines.ReadLine(options_.read_deadline);
    if (!line.ok()) {
      const Error& err = line.error();
      if (lines.too_long()) {
        logger_.LogWarning("[CORE] IPC line longer than ", options_.max_line,
                           " bytes, closing connection");
      } else if (err.Is(ErrorKind::kClosed) && !run.shutdown.IsRaised()) {
        // The client went away.
      } else {
        logger_.LogDebug("[CORE] IPC read error: ",
                         err.Is(ErrorKind::kTimedOut)
                             ? std::string("i/o timeout")
                             : err.message());
      }
      return;
    }
    auto message = DecodeIPCMessage(*line);
    if (!message.ok()) {
      logger_.LogWarning("[CORE] IPC invalid JSON: ", message.error());
      continue;
    }
    // A connection closed to make room while its line came in leaves the
    // line unanswered, as if it had closed before the line was sent.
    if (!beginRequest(id)) return;
    IPCMessage reply = handleMessage(*message, conn->peer());
    endRequest(id);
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

IPCMessage IPCServer::handleMessage(const IPCMessage& message,
                                    const PipePeer& peer) {
  const std::string& type = message.Type;
  if (type == "PING") return handlePing(message, peer);
  if (type == "STATUS") return handleStatus();
  if (type == "CORE_STATUS") {
    IPCMessage reply = Reply("CORE_STATUS");
    reply.Version = supervisor_.RecordedVersion();
    reply.Details = supervisor_.StatusDetails();
    return reply;
  }
  if (type == "APPLY_UPDATE") return handleApplyUpdate(message, peer);
  if (type == "CORE_UPDATE") return handleCoreUpdate(message, peer);
  if (type == "CLEAR_DISTRESS") return handleClearDistress();
  if (type == "RESTART") return handleRestart();
  return ErrorReply("unknown message type");
}

IPCMessage IPCServer::handlePing(const IPCMessage& message,
                                 const PipePeer& peer) {
  if (message.Version.size() > kMaxVersionBytes) {
    return ErrorReply("version longer than " +
                      std::to_string(kMaxVersionBytes) + " bytes");
  }
  // Anyone may ping the Core (an operator's zorvane-ctl, a monitoring
  // check), but only the Command's own PINGs say that the Command is well.
  if (supervisor_.IsCommandProcess(peer.pid)) {
    updateHeartbeat();
    if (!message.Version.empty()) {
      supervisor_.SetCommandVersion(message.Version);
    }
  }
  return Reply("PONG");
}

IPCMessage IPCServer::handleStatus() {
  IPCMessage reply = Reply("STATUS");
  reply.Version = supervisor_.RecordedVersion();
  return reply;
}

IPCMessage IPCServer::handleApplyUpdate(const IPCMessage& message,
                                        const PipePeer& peer) {
  if (message.Path.empty()) return ErrorReply("path required");
  if (auto refusal = beginUpdate(message.Path, UpdateTarget::kCommand,
                                 CoreState::kSwapping, "[CORE] Update", peer)) {
    return *refusal;
  }
  logger_.LogInfo("[CORE] Received APPLY_UPDATE for: ", message.Path);
  // Staged before the reply: "OK" means the build is in the Core's hands.
  if (Error err =
          supervisor_.PrepareUpdate(UpdateTarget::kCommand, message.Path, "",
                                    allowDowngrade(message, peer))) {
    return ErrorReply(err.message());
  }
  supervisor_.LaunchApplyUpdate(message.Path);
  return Reply("OK");
}

IPCMessage IPCServer::handleCoreUpdate(const IPCMessage& message,
                                       const PipePeer& peer) {
  if (message.Path.empty()) return ErrorReply("path required");
  if (auto refusal =
          beginUpdate(message.Path, UpdateTarget::kCore, CoreState::kHandoff,
                      "[CORE] Core update", peer)) {
    return *refusal;
  }
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] CORE_UPDATE received");
  logger_.LogInfo("[CORE] Path: ", message.Path);
  logger_.LogInfo("[CORE] Hash: ", message.ExpectedHash);
  logger_.LogInfo(ServiceManagerWords().restart_architecture);
  logger_.LogInfo(kBanner);
  // Checked before the reply: the build is staged, has its hash and runs.
  if (Error err = supervisor_.PrepareUpdate(UpdateTarget::kCore, message.Path,
                                            message.ExpectedHash,
                                            allowDowngrade(message, peer))) {
    return ErrorReply(err.message());
  }
  supervisor_.LaunchCoreUpdate(message.Path, message.ExpectedHash);
  return Reply("OK");
}

bool IPCServer::allowDowngrade(const IPCMessage& message,
                               const PipePeer& peer) {
  if (!message.AllowDowngrade) return false;
  // The override is the operator's: the Command's own request gets none.
  if (supervisor_.IsCommandProcess(peer.pid)) {
    logger_.LogWarning(
        "[CORE] allow_downgrade ignored: the Command may not downgrade itself");
    return false;
  }
  return true;
}

std::optional<IPCMessage> IPCServer::beginUpdate(const std::string& path,
                                                 UpdateTarget target,
                                                 CoreState next,
                                                 std::string_view what,
                                                 const PipePeer& peer) {
  Error invalid = supervisor_.ValidateUpdateSource(path, target);
  CoreState busy_state;
  if (!invalid) {
    // The Command's own request waits for its build's verdict; an operator
    // may repair a Command that failed one with nothing to roll back to.
    const bool by_operator = !supervisor_.IsCommandProcess(peer.pid);
    if (supervisor_.TryBeginUpdate(next, &busy_state, by_operator)) {
      return std::nullopt;
    }
  } else {
    // A busy Core answers BUSY whatever it is asked, as it always has: the
    // sender tries again later and is told then what is wrong.
    busy_state = supervisor_.GetState();
    if (busy_state == CoreState::kIdle) {
      logger_.LogWarning(what, " rejected: ", invalid);
      return ErrorReply(invalid.message());
    }
  }
  logger_.LogWarning(what, " rejected: Core is busy (state=", busy_state, ")");
  return Reply("BUSY");
}

IPCMessage IPCServer::handleRestart() {
  if (Error err = supervisor_.RestartGivenUp()) {
    return ErrorReply("cannot restart: " + err.message());
  }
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

}  // namespace zorvane
