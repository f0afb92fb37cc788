#ifndef ZORVANE_TESTS_SUPPORT_FAKE_PIPE_H_
#define ZORVANE_TESTS_SUPPORT_FAKE_PIPE_H_

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/pipe.h"

namespace zorvane {

// A client of the fake pipe: the test's end of one in-memory connection.
// Any thread may use it.
class FakePipeClient {
 public:
  // Bytes for the server's reads. Each Send arrives apart: a read takes
  // bytes of one Send only, as when they cross the pipe at different times.
  void Send(std::string_view bytes);
  // Waits until the server has written a whole line and takes it; "" when
  // none came within `limit` or the connection was closed before.
  std::string ReadLine(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the server has closed the connection.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool closed();
  // Ends the connection from the client's side: the server reads the end of
  // the stream.
  void Hangup();

 private:
  friend class FakePipeConnection;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> to_server_ GUARDED_BY(mu_);
  std::string to_client_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;   // by the server
  bool hung_up_ GUARDED_BY(mu_) = false;  // by the client
};

// A listener that accepts what the test offers, no system pipe involved.
class FakePipeListener final : public PipeListener {
 public:
  // Queues a client for Accept, with the peer the server is told of.
  std::shared_ptr<FakePipeClient> Offer(PipePeer peer = {}) EXCLUDES(mu_);
  // Queues a failure for the next Accept.
  void FailNextAccept(Error error) EXCLUDES(mu_);

  Result<std::unique_ptr<PipeConnection>> Accept() override EXCLUDES(mu_);
  void Close() override EXCLUDES(mu_);
  bool closed() EXCLUDES(mu_);

 private:
  struct Pending {
    std::shared_ptr<FakePipeClient> client;
    PipePeer peer;
    Error error;  // when set, Accept fails with it instead
  };
  Mutex mu_;
  CondVar cv_;
  std::deque<Pending> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A listener that hands every call on to `fake`: the server owns it while
// the test keeps `fake`.
std::unique_ptr<PipeListener> ForwardTo(std::shared_ptr<FakePipeListener> fake);

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_FAKE_PIPE_H_
