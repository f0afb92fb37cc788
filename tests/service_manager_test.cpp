// What the Core tells the service manager besides its state: the watchdog's
// pings from the supervision thread, and the words its log lines use for the
// service manager of each platform.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/enforcer/process_enforcer.h"
#include "core/logging/core_events.h"
#include "core/state/state_manager.h"
#include "core/supervision/command_slot.h"
#include "core/supervision/supervision_checks.h"
#include "core/supervision/update_ledger.h"
#include "core/swap/binary_swapper.h"
#include "platform/mutex.h"
#include "platform/service_host.h"
#include "platform/shutdown_signal.h"
#include "tests/support/fake_processes.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WatchdogPingPeriodTest, HalfOfWhatSystemdSetForThisProcess) {
  constexpr int64_t kSelf = 4242;
  struct Case {
    const char* usec;
    const char* pid;
    Duration want;
  };
  const Case cases[] = {
      {"60000000", "", seconds(30)},
      {"60000000", "4242", seconds(30)},
      {"3", "", microseconds(1)},
      // Inherited from the process the watchdog is for.
      {"60000000", "4241", Duration::zero()},
      {"60000000", "pid", Duration::zero()},
      // No watchdog, or none that can be read.
      {"", "", Duration::zero()},
      {"", "4242", Duration::zero()},
      {"0", "", Duration::zero()},
      {"-60000000", "", Duration::zero()},
      {"60s", "", Duration::zero()},
      {"60000000 ", "", Duration::zero()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WatchdogPingPeriodFrom(c.usec, c.pid, kSelf), c.want)
        << "WATCHDOG_USEC=" << c.usec << " WATCHDOG_PID=" << c.pid;
  }
}

// The supervision checks of an idle Core, on the manual clock, with a
// watchdog that records when each ping came and whether the owner's lock was
// held then.
class WatchdogPingsTest : public ::testing::Test {
 protected:
  struct Ping {
    int64_t at_s;
    bool under_lock;
    bool operator==(const Ping&) const = default;
  };

  WatchdogPingsTest()
      : state_(dir_.path(), clock_),
        ledger_(dir_.path(), clock_, log_.logger()),
        swapper_(log_.logger(), dir_.path()),
        enforcer_(log_.logger(), table_),
        slot_(SlotEnv()),
        checks_(clock_, log_.logger(), slot_, enforcer_, nullptr, shutdown_,
                [](std::function<void()> fn) { return fn; }) {}

  ~WatchdogPingsTest() override { StopChecks(); }

  SlotEnvironment SlotEnv() {
    SlotEnvironment env;
    env.clock = &clock_;
    env.launcher = &launcher_;
    env.logger = &log_.logger();
    env.state = &state_;
    env.swapper = &swapper_;
    env.ledger = &ledger_;
    env.shutdown = &shutdown_;
    env.start_watcher = [](std::function<void()>) { return Error(); };
    env.wrap_timer = [](std::function<void()> fn) { return fn; };
    return env;
  }

  void StartChecks(Duration period) {
    checks_.SetWatchdog(period, [this] { pinged(); });
    runner_ = std::thread([this] { checks_.Run(); });
  }

  void StopChecks() {
    shutdown_.Raise();
    if (runner_.joinable()) runner_.join();
  }

  // Lets `delta` pass once the supervision thread sleeps again.
  void Advance(Duration delta) {
    clock_.BlockUntilWaitsBegun(++waits_);
    clock_.Advance(delta);
  }

  // The pings so far, once the supervision thread sleeps again.
  std::vector<Ping> Pings() {
    clock_.BlockUntilWaitsBegun(waits_ + 1);
    MutexLock lock(mu_);
    return pings_;
  }

  void pinged() {
    // Asked from another thread: this one may hold the lock.
    bool held = true;
    std::thread([&] {
      if (slot_.mu().TryLock()) {
        slot_.mu().Unlock();
        held = false;
      }
    }).join();
    MutexLock lock(mu_);
    pings_.push_back(
        {std::chrono::duration_cast<seconds>(clock_.Now() - start_).count(),
         held});
  }

  ScratchDir dir_;
  ManualClock clock_;
  const MonoTime start_ = clock_.Now();
  LogCapture log_;
  FakeLauncher launcher_;
  FakeProcessTable table_{&launcher_};
  StateManager state_;
  UpdateLedger ledger_;
  BinarySwapper swapper_;
  ProcessEnforcer enforcer_;
  ShutdownSignal shutdown_;
  CommandSlot slot_;
  SupervisionChecks checks_;
  std::thread runner_;
  size_t waits_ = 0;
  Mutex mu_;
  std::vector<Ping> pings_ GUARDED_BY(mu_);
};

TEST_F(WatchdogPingsTest, PingsAtOnceThenEveryPeriodUnderTheOwnersLock) {
  StartChecks(seconds(30));
  // The health check every 5 s wakes the thread in between.
  for (int i = 0; i < 13; ++i) Advance(seconds(5));
  EXPECT_EQ(Pings(), (std::vector<Ping>{{0, true}, {30, true}, {60, true}}));
}

TEST_F(WatchdogPingsTest, NoPingWithoutAPeriod) {
  StartChecks(Duration::zero());
  for (int i = 0; i < 12; ++i) Advance(seconds(5));
  EXPECT_TRUE(Pings().empty());
}

TEST_F(WatchdogPingsTest, NoPingOnceTheLoopsHaveStopped) {
  StartChecks(seconds(30));
  Advance(seconds(30));
  ASSERT_EQ(Pings().size(), 2u);
  StopChecks();
  // Nothing else pings for the loops: not a timer, not another thread.
  clock_.Advance(seconds(300));
  clock_.WaitForTimers();
  MutexLock lock(mu_);
  EXPECT_EQ(pings_.size(), 2u);
}

TEST(ServiceManagerWordsTest, EachPlatformNamesItsOwnServiceManager) {
  const ServiceManagerLines& words = ServiceManagerWords();
#if defined(_WIN32)
  EXPECT_EQ(words.starting_as_service, "[CORE] Starting as Windows Service");
  EXPECT_EQ(words.restart_architecture,
            "[CORE] Architecture: SCM Service Restart");
  EXPECT_EQ(words.restart_trigger,
            "[CORE] UPDATE COMPLETE - Triggering SCM restart");
  EXPECT_FALSE(ServiceManagerLogHoldsEvents());
#else
  for (std::string_view line :
       {words.starting_as_service, words.restart_architecture,
        words.restart_trigger}) {
    EXPECT_EQ(line.find("Windows"), std::string_view::npos) << line;
    EXPECT_EQ(line.find("SCM"), std::string_view::npos) << line;
    EXPECT_TRUE(line.starts_with("[CORE] ")) << line;
  }
  EXPECT_EQ(words.starting_as_service, "[CORE] Starting as systemd service");
#endif
  // The last line of a self-update is still its event.
  std::optional<CoreEventReport> event = CoreEventOf(words.restart_trigger);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event, CoreEvent::kSelfUpdate);
}

#if !defined(_WIN32)
// Under systemd standard error is the journal's stream when JOURNAL_STREAM
// names it; then the events are there already and syslog would repeat them.
TEST(ServiceManagerLogTest, HoldsTheEventsOnlyWhenStandardErrorIsTheJournal) {
  struct stat st;
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string self =
      std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::optional<std::string> stream;
    bool holds;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {self, true},
      {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},
      {self + "0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("JOURNAL_STREAM", c.stream);
    EXPECT_EQ(ServiceManagerLogHoldsEvents(), c.holds)
        << "JOURNAL_STREAM=" << c.stream.value_or("(unset)");
  }
}
#endif

}  // namespace
}  // namespace zorvane
