/*
 * Holds one pipe connection to the Core and exchanges requests and replies over it, one line each.
 * Connecting dials with back-off and publishes a shared Link under link_mu_; a request copies that
 * pointer, so another thread can close the pipe while the Link itself stays alive. request_mu_ is
 * held for a whole round trip, which is what pairs a reply with its request. A failed round trip
 * drops its Link, and the heartbeat loop then connects afresh.
 */
#include "client/command_client.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace zorvane {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

bool Stopped(ShutdownSignal* signal) {
  return signal != nullptr && signal->IsRaised();
}

}  // namespace

CommandClient::CommandClient(ClientOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

CommandClient::~CommandClient() { Disconnect(); }

Result<std::unique_ptr<PipeConnection>> CommandClient::dialCore() {
  auto dialled = DialPipe(options_.pipe_name, options_.dial_timeout);
  // A failed dial is returned as it is, and a core_pid of 0 or less skips the check of the
  // server's pid.
  if (!dialled.ok() || options_.core_pid <= 0) return dialled;
  const int64_t server = (*dialled)->peer().pid;
  if (server == options_.core_pid) return dialled;
  (*dialled)->Close();
  return Error::Msg(
      "connect " + options_.pipe_name +
          ": the server is PID=" + std::to_string(server) +
          ", not the Core PID=" + std::to_string(options_.core_pid),
      ErrorKind::kPipeSquatted);
}

Error CommandClient::Connect(ShutdownSignal* cancel) {
  return connect(cancel, std::nullopt);
}

Error CommandClient::Connect(ShutdownSignal* cancel, Duration patience) {
  // Compared with the range that is left, because adding a huge patience to now first could
  // overflow.
  const MonoTime now = clock_.Now();
  // A patience past the clock's range is no deadline at all.
  if (patience > MonoTime::max() - now) return connect(cancel, std::nullopt);
  // A negative patience counts as zero: the deadline is then already reached after the first
  // failed dial, so exactly one dial is made.
  return connect(cancel, now + std::max(patience, Duration::zero()));
}

// The deadline is looked at only after a failed dial, so at least one dial is made unless cancel
// is already raised. With pauses starting at 100 ms, a deadline 250 ms away and dials that fail at
// once, it dials at 0, 100 and 250 ms: the second pause would be 200 ms but is cut to the 150 ms
// left.
Error CommandClient::connect(ShutdownSignal* cancel,
                             std::optional<MonoTime> deadline) {
  if (connected()) return {};
  Duration pause = options_.backoff_min;
  Error last;
  for (;;) {
    if (Stopped(cancel)) {
      // Set only once a dial has failed, so a cancel before the first dial gets kClosed instead.
      if (last) return last;
      return Error::Msg("connect " + options_.pipe_name + ": cancelled",
                        ErrorKind::kClosed);
    }
    auto dialled = dialCore();
    if (dialled.ok()) {
      auto link = std::make_shared<Link>(std::move(dialled).value());
      bool raced = false;
      {
        MutexLock lock(link_mu_);
        if (link_) {
          raced = true;
        } else {
          link_ = link;
        }
      }
      // Another thread connected meanwhile: keep its connection.
      if (raced) link->pipe->Close();
      // Sent after link_mu_ is released, because the callback may call Request, which takes that
      // lock. The thread that lost the race reports success too, since a connection is open.
      emit({ClientEvent::Kind::kConnected, {}, {}});
      return {};
    }
    last = dialled.error();
    // Absent: the Core is not (yet) running. Busy: it has not offered the
    // next instance yet. Another server: the Core may claim the name once
    // that one is gone. Anything else will not get better by waiting.
    if (!last.Is(ErrorKind::kNotFound) && !last.Is(ErrorKind::kTimedOut) &&
        !last.Is(ErrorKind::kPipeSquatted)) {
      return last;
    }
    Duration wait = pause;
    if (deadline) {
      const Duration left = *deadline - clock_.Now();
      if (left <= Duration::zero()) return last;
      wait = std::min(wait, left);
    }
    emit({ClientEvent::Kind::kRetrying, last, wait});
    // The result is not needed: a raised cancel is noticed at the top of the loop, which returns
    // the last dial's error.
    clock_.Sleep(wait, cancel);
    pause = nextBackoff(pause);
  }
}

Result<std::string> CommandClient::RequestLine(const IPCMessage& request) {
  MutexLock serial(request_mu_);
  std::shared_ptr<Link> link;
  return roundTrip(request, &link);
}

Result<IPCMessage> CommandClient::Request(const IPCMessage& request) {
  MutexLock serial(request_mu_);
  std::shared_ptr<Link> link;
  Result<std::string> line = roundTrip(request, &link);
  if (!line.ok()) return line.error();
  Result<IPCMessage> reply = DecodeIPCMessage(*line);
  if (!reply.ok()) {
    // roundTrip drops the link on its own errors, but it counts an undecodable line as a success,
    // so the drop has to happen here.
    dropLink(link);
    return reply.error().Wrap("reply from " + options_.pipe_name);
  }
  return reply;
}

Result<std::string> CommandClient::roundTrip(const IPCMessage& request,
                                             std::shared_ptr<Link>* used) {
  // This copy keeps the Link alive until the round trip ends, even if Disconnect clears link_
  // meanwhile.
  std::shared_ptr<Link> link = currentLink();
  if (!link) {
    return Error::Msg("request " + options_.pipe_name + ": not connected",
                      ErrorKind::kClosed);
  }
  *used = link;
  // The reply deadline runs on the clock: its timer closes the pipe, which
  // ends the write or read in progress.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Timer> deadline =
      clock_.AfterFunc(options_.reply_timeout, [link, expired] {
        // Set before the close, so that the thread whose read ends because of the close finds the
        // flag set and reports a timeout, not a closed pipe. The lambda owns shares of both
        // objects, so they outlive this call if it still runs.
        expired->store(true);
        link->pipe->Close();
      });
  Result<std::string> line = exchange(*link, request);
  deadline->Stop();
  if (expired->load()) {
    dropLink(link);
    if (line.ok()) return line;  // it came just in time; the pipe is gone
    return Error::Msg(
        "request " + options_.pipe_name + ": no reply within " +
            std::to_string(
                duration_cast<milliseconds>(options_.reply_timeout).count()) +
            " ms",
        ErrorKind::kTimedOut);
  }
  if (!line.ok()) dropLink(link);
  return line;
}

// The timeout is cut to whole milliseconds and raised to at least 1: 10 s gives 10000 ms, while
// 500 us would give 0 and becomes 1 ms.
Result<std::string> CommandClient::exchange(Link& link,
                                            const IPCMessage& request) {
  // The pipe's own timeouts only back the clock's deadline up.
  const milliseconds backstop = std::max(
      milliseconds(1), duration_cast<milliseconds>(options_.reply_timeout));
  if (Error err = link.pipe->Write(EncodeIPCMessage(request), backstop)) {
    return err;
  }
  Result<std::string> line = link.replies.ReadLine(backstop);
  if (!line.ok() && link.replies.too_long()) {
    return line.error().Wrap("reply from " + options_.pipe_name);
  }
  return line;
}

void CommandClient::RunHeartbeat(ShutdownSignal* stop) {
  // Raising `stop` must not wait out a reply that is not coming.
  ScopedShutdownWake wake(stop, [this] { Disconnect(); });
  std::unique_ptr<Ticker> ticker =
      clock_.NewTicker(options_.heartbeat_interval);
  IPCMessage ping;
  ping.Type = "PING";
  ping.Version = options_.version;
  Duration pause = options_.backoff_min;
  // After a failure: report it, wait, and go round again with a longer pause.
  auto failed = [&](ClientEvent::Kind kind, Error err) {
    // The event carries the pause about to be slept, and doubling comes afterwards. The result is
    // false when stop ended the sleep, which tells the loop to finish.
    emit({kind, std::move(err), pause});
    bool slept = clock_.Sleep(pause, stop);
    pause = nextBackoff(pause);
    return slept;
  };

  while (!Stopped(stop)) {
    // Connect already retries an absent, busy or foreign server by itself, so an error here means
    // that stop was raised or that the dial failed in another way.
    if (Error err = Connect(stop)) {
      if (Stopped(stop) || !failed(ClientEvent::Kind::kRetrying, err)) break;
      continue;
    }
    if (Stopped(stop)) break;
    Result<IPCMessage> reply = Request(ping);
    // Raising stop closes the pipe and so fails the request; leaving here keeps that from being
    // reported as kDropped.
    if (Stopped(stop)) break;
    Error err = reply.ok() ? Error() : reply.error();
    if (reply.ok() && reply->Type != "PONG") {
      err = Error::Msg("heartbeat: unexpected reply " +
                       EncodeIPCMessage(*reply).substr(0, 200));
    }
    if (err) {
      // A decoded reply other than PONG leaves the link open, unlike a failed request, so it is
      // closed here for the next round to dial anew.
      Disconnect();
      if (!failed(ClientEvent::Kind::kDropped, err)) break;
      continue;
    }
    pause = options_.backoff_min;
    emit({ClientEvent::Kind::kPong, {}, {}});
    if (!ticker->Wait(stop)) break;
  }
  // Needed although the wake closes the connection too: a dial under way when stop was raised may
  // have stored its link after that.
  Disconnect();
}

void CommandClient::Disconnect() {
  std::shared_ptr<Link> link;
  {
    MutexLock lock(link_mu_);
    // Taking the link out under the lock lets one caller alone close it; a second caller finds
    // null and does nothing. The close itself runs without the lock.
    link.swap(link_);
  }
  if (link) link->pipe->Close();
}

bool CommandClient::connected() {
  MutexLock lock(link_mu_);
  return link_ != nullptr;
}

std::shared_ptr<CommandClient::Link> CommandClient::currentLink() {
  MutexLock lock(link_mu_);
  return link_;
}

void CommandClient::dropLink(const std::shared_ptr<Link>& link) {
  {
    MutexLock lock(link_mu_);
    // Compared by identity, since Disconnect and a new Connect may have stored another link while
    // this request was failing. That newer link stays, and only the old pipe is closed.
    if (link_ == link) link_.reset();
  }
  link->pipe->Close();
}

// From 100 ms with a 5 s maximum the pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms,
// where they stay.
Duration CommandClient::nextBackoff(Duration current) const {
  return std::min<Duration>(current * 2, options_.backoff_max);
}

void CommandClient::emit(ClientEvent event) const {
  if (options_.on_event) options_.on_event(event);
}

}  // namespace zorvane
