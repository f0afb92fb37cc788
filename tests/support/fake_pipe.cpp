/*
 * Carries bytes between a test and a server through memory. Offer queues a client, Accept wraps it
 * in a connection, and from then on both ends work on the client object under its one mutex.
 * Client bytes wait as separate chunks for Read; server bytes collect in one string that ReadLine
 * cuts into lines. Calls that add data or end a stream notify the condition variable, which wakes
 * the blocked side.
 */
#include "tests/support/fake_pipe.h"

#include <algorithm>
#include <cstring>

namespace zorvane {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The server's end of a FakePipeClient.
class FakePipeConnection final : public PipeConnection {
 public:
  FakePipeConnection(std::shared_ptr<FakePipeClient> client, PipePeer peer)
      : client_(std::move(client)), peer_(peer) {}
  // Dropping the connection closes it, so a test blocked in WaitClosed wakes even if the server
  // never calls Close.
  ~FakePipeConnection() override { Close(); }

  Result<size_t> Read(char* buffer, size_t size,
                      milliseconds timeout) override {
    FakePipeClient& c = *client_;
    MutexLock lock(c.mu_);
    // Timeouts here run on the real steady clock, so advancing a manual clock does not end them.
    bool ready = c.cv_.WaitUntil(
        c.mu_, steady_clock::now() + timeout, [&]() REQUIRES(c.mu_) {
          return c.closed_ || c.hung_up_ || !c.to_server_.empty();
        });
    // A close by the server comes first and hides any bytes still queued.
    if (c.closed_) return Error::Msg("read fake: closed", ErrorKind::kClosed);
    if (!ready) return Error::Msg("read fake: timed out", ErrorKind::kTimedOut);
    // Ready, not closed and empty leaves only a hang-up. Bytes sent before the hang-up are
    // therefore read before the end of the stream.
    if (c.to_server_.empty()) {
      return Error::Msg("read fake: end of stream", ErrorKind::kClosed);
    }
    std::string& chunk = c.to_server_.front();
    // After Send("abcdef"), a read of size 4 gets "abcd" and the next one gets "ef", even if
    // another chunk is already queued.
    size_t n = std::min(size, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    chunk.erase(0, n);
    // An empty chunk left in front would count as data and make the next read return 0 bytes.
    if (chunk.empty()) c.to_server_.pop_front();
    return n;
  }

  // The timeout is ignored because the string just grows and a write has nothing to wait for.
  Error Write(std::string_view data, milliseconds) override {
    FakePipeClient& c = *client_;
    MutexLock lock(c.mu_);
    if (c.closed_ || c.hung_up_) {
      return Error::Msg("write fake: closed", ErrorKind::kClosed);
    }
    c.to_client_.append(data);
    c.cv_.NotifyAll();
    return {};
  }

  void Close() override {
    FakePipeClient& c = *client_;
    MutexLock lock(c.mu_);
    c.closed_ = true;
    c.cv_.NotifyAll();
  }

  PipePeer peer() const override { return peer_; }

 private:
  const std::shared_ptr<FakePipeClient> client_;
  const PipePeer peer_;
};

void FakePipeClient::Send(std::string_view bytes) {
  // An empty chunk would wake the server for a read of 0 bytes.
  if (bytes.empty()) return;
  MutexLock lock(mu_);
  to_server_.emplace_back(bytes);
  cv_.NotifyAll();
}

std::string FakePipeClient::ReadLine(milliseconds limit) {
  MutexLock lock(mu_);
  cv_.WaitUntil(mu_, steady_clock::now() + limit, [this]() REQUIRES(mu_) {
    return closed_ || to_client_.find('\n') != std::string::npos;
  });
  // Searched again after the wait, so a full line written before the close is still returned. With
  // "a\nb" buffered, the result is "a\n" and "b" stays.
  size_t newline = to_client_.find('\n');
  if (newline == std::string::npos) return "";
  std::string line = to_client_.substr(0, newline + 1);
  to_client_.erase(0, newline + 1);
  return line;
}

bool FakePipeClient::WaitClosed(milliseconds limit) {
  MutexLock lock(mu_);
  return cv_.WaitUntil(mu_, steady_clock::now() + limit,
                       [this]() REQUIRES(mu_) { return closed_; });
}

bool FakePipeClient::closed() {
  MutexLock lock(mu_);
  return closed_;
}

void FakePipeClient::Hangup() {
  MutexLock lock(mu_);
  hung_up_ = true;
  cv_.NotifyAll();
}

std::shared_ptr<FakePipeClient> FakePipeListener::Offer(PipePeer peer) {
  auto client = std::make_shared<FakePipeClient>();
  MutexLock lock(mu_);
  pending_.push_back({client, peer, {}});
  cv_.NotifyAll();
  return client;
}

void FakePipeListener::FailNextAccept(Error error) {
  MutexLock lock(mu_);
  // Failures share the queue with offers, so clients offered earlier are accepted first.
  pending_.push_back({nullptr, {}, std::move(error)});
  cv_.NotifyAll();
}

Result<std::unique_ptr<PipeConnection>> FakePipeListener::Accept() {
  MutexLock lock(mu_);
  cv_.Wait(mu_,
           [this]() REQUIRES(mu_) { return closed_ || !pending_.empty(); });
  // Closing wins over the queue: clients still pending are not accepted.
  if (closed_) return Error::Msg("accept fake: closed", ErrorKind::kClosed);
  Pending next = std::move(pending_.front());
  pending_.pop_front();
  // Tested before the client is used, because a queued failure has a null client.
  if (next.error) return next.error;
  return std::unique_ptr<PipeConnection>(
      new FakePipeConnection(std::move(next.client), next.peer));
}

void FakePipeListener::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

bool FakePipeListener::closed() {
  MutexLock lock(mu_);
  return closed_;
}

// Destroying the forwarder does not close the fake; only an explicit Close reaches it. The test
// can still ask closed() once the server has dropped its listener.
std::unique_ptr<PipeListener> ForwardTo(
    std::shared_ptr<FakePipeListener> fake) {
  class Forwarder final : public PipeListener {
   public:
    explicit Forwarder(std::shared_ptr<FakePipeListener> fake)
        : fake_(std::move(fake)) {}
    Result<std::unique_ptr<PipeConnection>> Accept() override {
      return fake_->Accept();
    }
    void Close() override { fake_->Close(); }

   private:
    const std::shared_ptr<FakePipeListener> fake_;
  };
  return std::make_unique<Forwarder>(std::move(fake));
}

}  // namespace zorvane
