// Time from a Command's exit after a long run to the next Command's start,
// through the real supervisor with real processes, against a bare loop that
// probes -version and spawns the program itself. Prints both and the ratio.
//
//   restart_bench PATH_TO_COMMAND [restarts]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/enforcer/process_enforcer.h"
#include "core/logging/logger.h"
#include "core/process_launcher.h"
#include "core/supervisor.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/system.h"

namespace zorvane {
namespace {

using Seconds = std::chrono::duration<double>;

class NullSink final : public LogSink {
 public:
  Error Write(std::string_view) override { return {}; }
};

// The real clock, whose monotonic reading the benchmark can push forward, so
// that every run counts as a long one without waiting ten seconds.
class SkippingClock final : public Clock {
 public:
  MonoTime Now() override { return RealClock().Now() + skipped_.load(); }
  WallTime WallNow() override { return RealClock().WallNow(); }
  std::shared_ptr<Timer> AfterFunc(Duration d,
                                   std::function<void()> fn) override {
    return RealClock().AfterFunc(d, std::move(fn));
  }
  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return RealClock().NewTicker(period);
  }
  bool Sleep(Duration d, ShutdownSignal* cancel) override {
    return RealClock().Sleep(d, cancel);
  }
  void Skip(Duration d) { skipped_ = skipped_.load() + d; }

 private:
  std::atomic<Duration> skipped_{Duration::zero()};
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) {
  using namespace zorvane;
  if (argc < 2) {
    std::fprintf(stderr, "usage: restart_bench PATH_TO_COMMAND [restarts]\n");
    return 2;
  }
  int restarts = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string dir = (std::filesystem::temp_directory_path() /
                     ("zv-restart-bench-" + std::to_string(CurrentProcessId())))
                        .string();
  std::filesystem::create_directories(dir);
  std::string command =
      JoinPath(dir, "zorvane-command" + std::string(kExeSuffix));
  std::filesystem::copy_file(argv[1], command,
                             std::filesystem::copy_options::overwrite_existing);

  // Baseline: probe, spawn, kill, wait; the time from the kill's end to the
  // next spawn's return.
  std::vector<double> bare;
  for (int i = 0; i < restarts; ++i) {
    ProcessSpec spec;
    spec.program = command;
    spec.args = {"-m", "agentsvc", "-epoch", "1", "-core-pid", "1"};
    spec.env = {{"ZV_DEMO_SILENT", "1"}};
    auto p = StartProcess(spec);
    if (!p.ok()) return 1;
    (*p)->Terminate().Ignore();
    (*p)->Wait().error().Ignore();
    auto ended = std::chrono::steady_clock::now();
    ProcessSpec probe;
    probe.program = command;
    probe.args = {"-version"};
    probe.capture_stdout = true;
    auto v = StartProcess(probe);
    if (!v.ok()) return 1;
    (*v)->Wait().error().Ignore();
    auto next = StartProcess(spec);
    bare.push_back(Seconds(std::chrono::steady_clock::now() - ended).count());
    if (next.ok()) {
      (*next)->Terminate().Ignore();
      (*next)->Wait().error().Ignore();
    }
  }

  // The supervisor: kill its Command, as if it ended after a long run, and
  // time until it holds the next one.
  Logger logger(LogLevel::kInfo, std::make_unique<NullSink>());
  SkippingClock clock;
  std::unique_ptr<ProcessTable> table = NewSystemProcessTable();
  SupervisorEnvironment env;
  env.clock = &clock;
  env.launcher = &SystemProcessLauncher();
  env.process_table = table.get();
  env.exit_process = [](int) {};
  ::setenv("ZV_DEMO_SILENT", "1", 1);
  std::vector<double> supervised;
  {
    Supervisor supervisor(logger, dir, std::move(env));
    if (supervisor.Start()) return 1;
    for (int i = 0; i < restarts; ++i) {
      int64_t pid = supervisor.command_pid();
      clock.Skip(std::chrono::seconds(11));
      auto ended = std::chrono::steady_clock::now();
      table->KillTree(pid, CommandImageName()).Ignore();
      while (supervisor.command_pid() == pid || supervisor.command_pid() == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (Seconds(std::chrono::steady_clock::now() - ended).count() > 10)
          return 1;
      }
      supervised.push_back(
          Seconds(std::chrono::steady_clock::now() - ended).count());
    }
    supervisor.Stop();
  }
  std::filesystem::remove_all(dir);

  double b = Median(bare), s = Median(supervised);
  std::printf("restarts:              %d\n", restarts);
  std::printf("bare probe + spawn:    %.2f ms (median)\n", b * 1e3);
  std::printf("supervisor restart:    %.2f ms (median)\n", s * 1e3);
  std::printf("ratio (supervisor/bare): %.2f\n", s / b);
  return 0;
}
