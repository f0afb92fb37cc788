#ifndef ZORVANE_TESTS_SUPPORT_SUPERVISOR_FIXTURE_H_
#define ZORVANE_TESTS_SUPPORT_SUPERVISOR_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/supervisor.h"
#include "platform/file.h"
#include "tests/support/fake_processes.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace zorvane {

// A pipe server whose heartbeat the test sets. Records what the supervisor
// did before it claimed the pipe.
class FakePipeService final : public PipeService {
 public:
  Error Claim() override {
    ++claims_;
    return claim_error_;
  }
  Error Start() override { return start_error_; }
  void Stop() override { ++stops_; }
  bool IsHealthy() override { return healthy_.load(); }

  Error claim_error_;
  Error start_error_;
  std::atomic<int> claims_{0};
  std::atomic<bool> healthy_{false};
  std::atomic<int> stops_{0};
};

// A supervisor in a scratch base directory with a manual clock and fake
// processes, and verbs for the stories the tests tell.
class SupervisorFixture : public ::testing::Test {
 protected:
  static std::string Current() {
    return "zorvane-command" + std::string(kExeSuffix);
  }
  static std::string Previous() {
    return "zorvane-command.old" + std::string(kExeSuffix);
  }
  static std::string Staged() {
    return "zorvane-command.new" + std::string(kExeSuffix);
  }

  SupervisorEnvironment Env() {
    SupervisorEnvironment env;
    env.clock = &clock_;
    env.launcher = &launcher_;
    env.process_table = &table_;
    env.make_pipe_service = [this](Supervisor&) {
      auto pipe = std::make_unique<FakePipeService>();
      pipe_ = pipe.get();
      pipe->claim_error_ = pipe_claim_error_;
      pipe->start_error_ = pipe_start_error_;
      return pipe;
    };
    env.exit_process = [this](int status) { exit_status_ = status; };
    env.version_probe_limit = probe_limit_;
    env.end_orphans = [this]() -> Result<int64_t> {
      ++orphan_sweeps_;
      return end_orphans_ ? end_orphans_() : Result<int64_t>(int64_t{0});
    };
    env.parent_of = [this](int64_t pid) -> Result<int64_t> {
      auto it = parents_.find(pid);
      if (it == parents_.end()) {
        return Error::Msg("no parent", ErrorKind::kNotFound);
      }
      return it->second;
    };
    return env;
  }

  void MakeSupervisor() {
    supervisor_ =
        std::make_unique<Supervisor>(log_.logger(), dir_.path(), Env());
  }

  void WriteState(const std::string& json) {
    dir_.WriteFile("core-state.json", json);
  }
  void WriteStateEpoch(int64_t epoch) {
    WriteState("{\"core_epoch\":" + std::to_string(epoch) + "}");
  }

  // Installs a Command binary and starts the supervisor.
  void StartWithCommand() {
    dir_.WriteFile(Current(), "build-1");
    MakeSupervisor();
    ASSERT_FALSE(supervisor_->Start()) << log_.Dump();
    ASSERT_EQ(launcher_.command_count(), 1u);
  }

  // Ends the newest Command after it ran for `run_time` and waits until its
  // watcher has handled the end: a restart timer armed, or the line that
  // says why none is.
  void CommandRunsAndExits(Duration run_time, int64_t code = 0) {
    auto command = launcher_.last_command();
    ASSERT_NE(command, nullptr);
    size_t exits = CountPrefix("warning: [CORE] Command exited: ");
    size_t ends = WatcherEnds();
    size_t armed = clock_.TimersArmed();
    clock_.Advance(run_time);
    command->Exit(code);
    ASSERT_TRUE(WaitUntil([&] {
      return CountPrefix("warning: [CORE] Command exited: ") > exits &&
             (clock_.TimersArmed() > armed || WatcherEnds() > ends);
    })) << log_.Dump();
  }

  // Lets `delay` pass on the clock and waits for the timers it fired.
  void Pass(Duration delay) {
    clock_.Advance(delay);
    clock_.WaitForTimers();
  }

  size_t CountPrefix(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& m : log_.Messages()) {
      if (m.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  size_t WatcherEnds() const {
    return CountPrefix("error: [CORE] Max crash count reached") +
           CountPrefix("info: [CORE] Intentional kill detected") +
           CountPrefix("debug: [CORE] Exited PID=");
  }

  ScratchDir dir_;
  ManualClock clock_;
  FakeLauncher launcher_;
  FakeProcessTable table_{&launcher_};
  LogCapture log_;
  Error pipe_claim_error_;
  Error pipe_start_error_;
  // Child pid to parent pid, for the supervisor's parent lookups.
  std::map<int64_t, int64_t> parents_;
  std::chrono::milliseconds probe_limit_{200};
  // The sweep of what ended Commands left outside their groups.
  std::atomic<int> orphan_sweeps_{0};
  std::function<Result<int64_t>()> end_orphans_;
  FakePipeService* pipe_ = nullptr;
  std::atomic<int> exit_status_{-1};
  std::unique_ptr<Supervisor> supervisor_;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_SUPERVISOR_FIXTURE_H_
