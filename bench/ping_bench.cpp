// PING round trips through the Core's pipe server, against a minimal echo
// server on the same kind of pipe. Prints both rates and their ratio.
//
//   ping_bench [round_trips]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/ipc/ipc_server.h"
#include "core/logging/logger.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "tests/support/idle_ipc_supervisor.h"

namespace zorvane {
namespace {

// Takes every line and reports success at once, since an empty Error means no failure. The Logger
// that main hands to the IPC server therefore spends no time on output while round trips are
// measured.
class NullSink final : public LogSink {
 public:
  Error Write(std::string_view) override { return {}; }
};

// Sends `n` PINGs one after the other and waits for each reply; seconds.
double RoundTrips(const std::string& name, int n) {
  // Dialled before the clock starts, so connection set-up is not part of the result.
  auto conn = DialPipe(name, std::chrono::seconds(5));
  if (!conn.ok()) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  const std::string ping = "{\"type\":\"PING\",\"version\":\"1.0.0\"}\n";
  char buffer[256];
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if ((*conn)->Write(ping, std::chrono::seconds(5))) std::exit(1);
    size_t got = 0;
    // A reply may arrive in pieces, so reads go on until the last byte held is a line feed.
    // Testing got == 0 first keeps buffer[got - 1] from reaching before the array.
    while (got == 0 || buffer[got - 1] != '\n') {
      auto r = (*conn)->Read(buffer + got, sizeof buffer - got,
                             std::chrono::seconds(5));
      if (!r.ok() || *r == 0) std::exit(1);
      got += *r;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// The baseline: reads a line, writes a fixed reply. Nothing else.
void EchoServer(PipeListener* listener) {
  auto conn = listener->Accept();
  if (!conn.ok()) return;
  std::string pending;
  char buffer[4096];
  for (;;) {
    auto r = (*conn)->Read(buffer, sizeof buffer, std::chrono::seconds(15));
    if (!r.ok() || *r == 0) return;
    pending.append(buffer, *r);
    size_t nl;
    // One read may bring several lines or only part of one. Each whole line gets one reply, and a
    // tail without a line feed stays in pending for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      pending.erase(0, nl + 1);
      (*conn)->Write("{\"type\":\"PONG\"}\n", std::chrono::seconds(5)).Ignore();
    }
  }
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) {
  using namespace zorvane;
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string base = "zv-bench-" + std::to_string(CurrentProcessId());

  auto listener = ListenPipe(base + "-echo");
  if (!listener.ok()) return 1;
  // The thread uses the listener through a raw pointer, so the join has to come before listener is
  // destroyed.
  std::thread echo(EchoServer, listener->get());
  double echo_s = RoundTrips(base + "-echo", n);
  (*listener)->Close();
  echo.join();

  Logger logger(LogLevel::kInfo, std::make_unique<NullSink>());
  IdleIpcSupervisor supervisor;
  IpcServerOptions options;
  options.pipe_name = base + "-core";
  IPCServer server(logger, supervisor, RealClock(), options);
  if (server.Start()) return 1;
  double core_s = RoundTrips(options.pipe_name, n);

  std::printf("round trips:      %d\n", n);
  // With 20000 round trips in 0.5 s this prints 40000/s and 25.0 us each.
  std::printf("echo server:      %.0f/s (%.1f us each)\n", n / echo_s,
              echo_s / n * 1e6);
  std::printf("IPC server:       %.0f/s (%.1f us each)\n", n / core_s,
              core_s / n * 1e6);
  // Both runs make n round trips, so the ratio of times is the ratio per trip: above 1, the IPC
  // server is the slower one.
  std::printf("ratio (IPC/echo): %.2f\n", core_s / echo_s);
  return 0;
}
