// The owner of the Command's life driven through seeded random schedules of
// everything that can happen to it: exits, kills, updates of the Command and
// of the Core, grace windows, restarts, enforcement passes, RESTART,
// CLEAR_DISTRESS and the stop. Every event is delivered on the test's own
// thread, in the order the schedule picks (watchers late, timers of runs
// long gone), and the owner's invariants are checked after every step.
//
// ZV_PROPERTY_SEED=N replays the one schedule N; ZV_PROPERTY_SCHEDULES=N
// sets how many schedules run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/enforcer/process_enforcer.h"
#include "core/supervision/command_slot.h"
#include "core/supervision/supervision_checks.h"
#include "core/supervision/update_driver.h"
#include "core/supervision/update_ledger.h"
#include "platform/file.h"
#include "platform/shutdown_signal.h"
#include "tests/support/fake_processes.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock whose timers fire only when the test says so, on the test's
// thread. Sleeps move time on without firing anything: a timer that falls
// due during an update's pause runs once the update is over, as it would
// when it waited for the update's lock.
class StepClock final : public Clock {
 public:
  MonoTime Now() override { return now_; }
  WallTime WallNow() override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        now_.time_since_epoch() + seconds(1'800'000'000)));
  }
  std::shared_ptr<Timer> AfterFunc(Duration delay,
                                   std::function<void()> fn) override {
    auto timer = std::make_shared<StepTimer>();
    timer->due = now_ + delay;
    timer->seq = next_seq_++;
    timer->fn = std::move(fn);
    timers_.push_back(timer);
    return timer;
  }
  std::unique_ptr<Ticker> NewTicker(Duration) override { return nullptr; }
  bool Sleep(Duration delay, ShutdownSignal*) override {
    now_ += delay;
    return true;
  }

  // Moves time by `delta`, firing each timer as its moment comes, in order.
  void Advance(Duration delta) {
    const MonoTime end = now_ + delta;
    for (;;) {
      std::shared_ptr<StepTimer> next;
      for (const auto& t : timers_) {
        if (t->stopped || t->fired || t->due > end) continue;
        if (!next || t->due < next->due ||
            (t->due == next->due && t->seq < next->seq)) {
          next = t;
        }
      }
      if (!next) break;
      if (next->due > now_) now_ = next->due;
      next->fired = true;
      next->fn();
    }
    now_ = end;
    std::erase_if(timers_,
                  [](const auto& t) { return t->stopped || t->fired; });
  }

 private:
  struct StepTimer final : Timer {
    bool Stop() override {
      const bool pending = !stopped && !fired;
      stopped = true;
      return pending;
    }
    MonoTime due;
    uint64_t seq = 0;
    std::function<void()> fn;
    bool stopped = false;
    bool fired = false;
  };

  MonoTime now_{seconds(1000)};
  uint64_t next_seq_ = 0;
  std::vector<std::shared_ptr<StepTimer>> timers_;
};

std::string Name(std::string_view base) {
  return std::string(base) + std::string(kExeSuffix);
}

// One schedule's world: a base directory, fake processes, the owner and the
// update driver around it.
class World {
 public:
  World()
      : state_(dir_.path(), clock_),
        ledger_(dir_.path(), clock_, log_.logger()),
        swapper_(log_.logger(), dir_.path()),
        enforcer_(log_.logger(), table_) {
    dir_.WriteFile(Name("zorvane-command"), "build-0");
    makeCore(1);
    // A request that comes over the pipe while a Command is being started
    // (its version probed, with the owner's lock held): the pipe handlers
    // never wait for that lock.
    launcher_.OnCommandStart([this] {
      if (!rng_ || in_start_ || (*rng_)() % 3 != 0) return;
      in_start_ = true;
      std::string what;
      updateCommand((*rng_)() % 2 == 0, false, &what);
      concurrent_ += "; meanwhile " + what;
      in_start_ = false;
    });
  }

  ~World() {
    shutdown_->Raise();
    slot_->Abandon();
  }

  // The Core's start: its first spawn.
  void Start() { ASSERT_FALSE(slot_->SpawnFirst()); }

  // A Core that stopped (or died) is followed by the next one, which
  // carries on what the last left pending; then everything settles.
  void Restart() {
    rng_ = nullptr;  // no more requests
    if (!stopped_) return;
    stopped_ = false;
    watchers_.clear();
    // The threads of the ended Core's updates ended with it.
    queued_.clear();
    makeCore(slot_->epoch() + 1);
    driver_->ResumePendingAtStart(/*rolled_back=*/false);
    // A start the schedule made fail ends that Core; its successor's goes.
    if (slot_->SpawnFirst()) Start();
  }

  // One random step, described in `*what`.
  void Step(std::mt19937_64& rng, std::string* what) {
    rng_ = &rng;
    concurrent_.clear();
    step(rng, what);
    *what += concurrent_;
  }

 private:
  void step(std::mt19937_64& rng, std::string* what) {
    auto pick = [&](int n) {
      return static_cast<int>(
          std::uniform_int_distribution<int>(0, n - 1)(rng));
    };
    switch (pick(14)) {
      case 0:
      case 1: {
        static constexpr int kSeconds[] = {1, 5, 9, 11, 30, 45, 300};
        const int s = kSeconds[pick(7)];
        *what = "advance " + std::to_string(s) + "s";
        clock_.Advance(seconds(s));
        break;
      }
      case 2: {
        auto running = runningCommands();
        if (running.empty()) {
          *what = "no Command to exit";
          break;
        }
        running.back()->Exit(pick(3));
        *what = "Command " + std::to_string(running.back()->pid()) + " exits";
        break;
      }
      case 3:
      case 4:
        deliverWatcher(pick, what);
        break;
      case 5:
        heartbeat_ = pick(3) != 0;
        *what = heartbeat_ ? "heartbeats" : "no heartbeats";
        break;
      case 6:
        updateCommand(pick(2) == 0, pick(8) == 0, what);
        break;
      case 7:
        *what = "enforcement pass";
        if (pick(4) == 0) {
          table_.AddStray(90000 + pick(100));
          *what += " with a stray";
        }
        checks_->RunEnforcement();
        break;
      case 8: {
        Error err = slot_->RestartGivenUp();
        *what = "RESTART: " + (err ? err.message() : std::string("OK"));
        break;
      }
      case 9:
        *what = "CLEAR_DISTRESS";
        if (slot_->CanClearDistress()) slot_->ClearDistress();
        break;
      case 10:
        updateCore(what);
        break;
      case 12:
      case 13:
        runUpdateThread(what);
        break;
      case 11:
        if (pick(6) == 0) {
          *what = "stop";
          shutdown_->Raise();
          slot_->Stop();
          stopped_ = true;
        } else {
          *what = "start of a Command fails next";
          launcher_.FailNextStart(Error::Msg("fork/exec: denied"));
        }
        break;
    }
  }

 public:
  // Lets everything settle: heartbeats on, every watcher delivered, time
  // enough for every window and back-off.
  void Settle() {
    rng_ = nullptr;  // no more requests
    std::string ignored;
    while (!queued_.empty()) runUpdateThread(&ignored);
    heartbeat_ = true;
    for (int i = 0; i < 12; ++i) {
      for (size_t w = 0; w < watchers_.size();) {
        if (watchers_[w].process->exited()) {
          deliver(w);
        } else {
          ++w;
        }
      }
      clock_.Advance(seconds(300));
    }
  }

  // The invariants; failures name the step.
  void Check(const std::string& step) {
    SCOPED_TRACE(step);
    // At most one live Command: every kill ends a fake at once.
    EXPECT_LE(runningCommands().size(), 1u) << log_.Dump();
    // IDLE only while no update is under way.
    const std::optional<UpdateRecord> pending = ledger_.Pending();
    if (slot_->State() == CoreState::kIdle) {
      EXPECT_FALSE(pending)
          << "IDLE with update " << pending->Id << " pending\n"
          << log_.Dump();
    }
    // Each update ends once, and keeps its outcome.
    int pending_count = 0;
    for (const UpdateRecord& r : ledger_.All()) {
      if (r.Outcome == UpdateOutcome::kPending) {
        ++pending_count;
        continue;
      }
      auto [it, fresh] = outcomes_.emplace(r.Id, r.Outcome);
      EXPECT_TRUE(fresh || it->second == r.Outcome)
          << "update " << r.Id << " changed its outcome";
    }
    EXPECT_LE(pending_count, 1);
    // The last build that passed a grace window stays on disk until a newer
    // one passes.
    const size_t passes = CountPrefix("info: [CORE] Grace window passed");
    if (passes > passes_) {
      passes_ = passes;
      last_good_ = dir_.ReadFile(Name("zorvane-command"));
    }
    if (!last_good_.empty()) {
      bool kept = false;
      for (const char* base :
           {"zorvane-command", "zorvane-command.old", "zorvane-command.new"}) {
        const std::string name = Name(base);
        if (dir_.Exists(name) && dir_.ReadFile(name) == last_good_) kept = true;
      }
      EXPECT_TRUE(kept) << last_good_ << " is gone\n" << log_.Dump();
    }
  }

  void CheckAllEnded() { EXPECT_FALSE(ledger_.Pending()) << log_.Dump(); }

 private:
  // The owner, the checks and the update driver of one Core's run.
  void makeCore(int64_t epoch) {
    if (slot_) slot_->Abandon();
    // What an ended run left armed may still fire: it finds its own run's
    // objects, all kept.
    if (shutdown_) ended_.push_back(std::move(shutdown_));
    if (checks_) ended_checks_.push_back(std::move(checks_));
    shutdown_ = std::make_unique<ShutdownSignal>();
    SlotEnvironment env;
    env.clock = &clock_;
    env.launcher = &launcher_;
    env.logger = &log_.logger();
    env.state = &state_;
    env.swapper = &swapper_;
    env.ledger = &ledger_;
    env.shutdown = shutdown_.get();
    env.heartbeat_fresh = [this] { return heartbeat_; };
    env.start_watcher = [this](std::function<void()> watch) {
      watchers_.push_back({launcher_.last_command(), std::move(watch)});
      return Error();
    };
    env.wrap_timer = [](std::function<void()> fn) { return fn; };
    env.version_probe_limit = milliseconds(100);
    env.core_pid = 1;
    slots_.push_back(std::make_unique<CommandSlot>(std::move(env)));
    slot_ = slots_.back().get();
    slot_->SetEpoch(epoch);
    checks_ = std::make_unique<SupervisionChecks>(
        clock_, log_.logger(), *slot_, enforcer_, [this] { return heartbeat_; },
        *shutdown_, [](std::function<void()> fn) { return fn; });
    UpdateDriverEnvironment driver;
    driver.clock = &clock_;
    driver.logger = &log_.logger();
    driver.slot = slot_;
    driver.ledger = &ledger_;
    driver.swapper = &swapper_;
    driver.state = &state_;
    driver.launcher = &launcher_;
    driver.process_table = &table_;
    driver.shutdown = shutdown_.get();
    driver.base_dir = dir_.path();
    driver.version_probe_limit = milliseconds(100);
    driver.schedule_post_upgrade_enforcement = [this] {
      checks_->SchedulePostUpgradeEnforcement();
    };
    driver.exit_process = [](int) {};
    driver_ = std::make_unique<UpdateDriver>(std::move(driver));
  }

  struct Watcher {
    std::shared_ptr<FakeProcess> process;
    std::function<void()> watch;
  };

  std::vector<std::shared_ptr<FakeProcess>> runningCommands() {
    std::vector<std::shared_ptr<FakeProcess>> running;
    for (const auto& c : launcher_.commands()) {
      if (!c->exited()) running.push_back(c);
    }
    return running;
  }

  // Delivers the end of an exited run that its watcher has not yet handled:
  // often a run the owner has long replaced. Such an event must leave the
  // current run alone.
  template <typename Pick>
  void deliverWatcher(Pick& pick, std::string* what) {
    std::vector<size_t> ready;
    for (size_t w = 0; w < watchers_.size(); ++w) {
      if (watchers_[w].process->exited()) ready.push_back(w);
    }
    if (ready.empty()) {
      *what = "no watcher to deliver";
      return;
    }
    const size_t w = ready[pick(static_cast<int>(ready.size()))];
    *what = "watcher of " + std::to_string(watchers_[w].process->pid());
    const int64_t pid = watchers_[w].process->pid();
    const int64_t current_pid = slot_->command_pid();
    const uint64_t run = slot_->current_run();
    const PersistentState before = state_.Get();
    deliver(w);
    if (current_pid != 0 && current_pid != pid) {
      // An old run's end: nothing of the current one changes.
      EXPECT_EQ(slot_->current_run(), run) << *what << "\n" << log_.Dump();
      EXPECT_EQ(slot_->command_pid(), current_pid) << *what;
      const PersistentState after = state_.Get();
      EXPECT_EQ(after.Command.PID, before.Command.PID) << *what;
      EXPECT_EQ(after.CrashCount, before.CrashCount) << *what;
    }
  }

  void deliver(size_t w) {
    Watcher watcher = std::move(watchers_[w]);
    watchers_.erase(watchers_.begin() + static_cast<std::ptrdiff_t>(w));
    watcher.watch();
  }

  void updateCommand(bool by_operator, bool unstageable, std::string* what) {
    const std::string build = "build-" + std::to_string(++builds_);
    *what = std::string(by_operator ? "operator's" : "Command's") +
            " update to " + build;
    CoreState busy;
    if (!slot_->TryReserve(UpdateKind::kCommand, by_operator, &busy)) {
      *what += ": BUSY (" + std::string(ToString(busy)) + ")";
      return;
    }
    const std::string source = dir_.Path("incoming-" + build);
    if (unstageable) {
      *what += ", a directory";
      ASSERT_FALSE(MakeDirs(source));
    } else {
      dir_.WriteFile("incoming-" + build, build);
    }
    if (Error err = driver_->Prepare(UpdateKind::kCommand, source, "",
                                     /*allow_downgrade=*/false)) {
      *what += ": ERROR " + err.message();
      return;
    }
    // "OK": its thread runs when the schedule says so.
    *what += ": OK";
    queued_.push_back({UpdateKind::kCommand, source});
  }

  // The thread of the oldest acknowledged update gets to run.
  void runUpdateThread(std::string* what) {
    if (queued_.empty()) {
      *what = "no update thread to run";
      return;
    }
    const Queued next = queued_.front();
    queued_.erase(queued_.begin());
    *what = std::string("thread of the ") + std::string(ToString(next.kind)) +
            " update from " + BaseName(next.source);
    if (next.kind == UpdateKind::kCommand) {
      driver_->ApplyUpdate(next.source);
    } else {
      // There is no zorvane-core to move aside: the promotion fails after
      // the tear-down, and supervision resumes.
      driver_->PerformCoreUpdate(next.source);
    }
  }

  void updateCore(std::string* what) {
    *what = "Core update";
    CoreState busy;
    if (!slot_->TryReserve(UpdateKind::kCore, true, &busy)) {
      *what += ": BUSY (" + std::string(ToString(busy)) + ")";
      return;
    }
    const std::string source = dir_.Path("incoming-core");
    dir_.WriteFile("incoming-core", "core-2");
    if (Error err = driver_->Prepare(UpdateKind::kCore, source, "",
                                     /*allow_downgrade=*/false)) {
      *what += ": ERROR " + err.message();
      return;
    }
    *what += ": OK";
    queued_.push_back({UpdateKind::kCore, source});
  }

  size_t CountPrefix(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& m : log_.Messages()) {
      if (m.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  ScratchDir dir_;
  StepClock clock_;
  LogCapture log_;
  FakeLauncher launcher_;
  FakeProcessTable table_{&launcher_};
  StateManager state_;
  UpdateLedger ledger_;
  BinarySwapper swapper_;
  ProcessEnforcer enforcer_;
  // The runs of the Core, the current one last: an ended one's timers may
  // still fire, and must change nothing.
  std::vector<std::unique_ptr<CommandSlot>> slots_;
  CommandSlot* slot_ = nullptr;
  std::unique_ptr<ShutdownSignal> shutdown_;
  std::vector<std::unique_ptr<ShutdownSignal>> ended_;
  std::vector<std::unique_ptr<SupervisionChecks>> ended_checks_;
  bool stopped_ = false;
  bool heartbeat_ = true;
  std::vector<Watcher> watchers_;
  std::unique_ptr<SupervisionChecks> checks_;
  std::unique_ptr<UpdateDriver> driver_;
  struct Queued {
    UpdateKind kind;
    std::string source;
  };
  std::vector<Queued> queued_;
  std::mt19937_64* rng_ = nullptr;
  bool in_start_ = false;
  std::string concurrent_;
  int builds_ = 0;
  size_t passes_ = 0;
  std::string last_good_;
  std::map<int64_t, UpdateOutcome> outcomes_;
};

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST(CommandSlotPropertyTest, RandomSchedulesKeepTheOwnersInvariants) {
  constexpr int kSteps = 40;
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("ZV_PROPERTY_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
#if defined(_WIN32)
    // Under Wine every save of a file reaches the disk.
    constexpr uint64_t kSchedules = 300;
#else
    constexpr uint64_t kSchedules = 2000;
#endif
    const uint64_t count = EnvOr("ZV_PROPERTY_SCHEDULES", kSchedules);
    for (uint64_t i = 0; i < count; ++i) seeds.push_back(0x5EED0000 + i);
  }
  // Every step saves files: on a RAM disk, where there is one, that costs
  // no trip to the disk.
  std::optional<ScopedEnv> tmp;
  if (FileExists("/dev/shm")) tmp.emplace("TMPDIR", "/dev/shm");
  for (uint64_t seed : seeds) {
    std::mt19937_64 rng(seed);
    std::ostringstream steps;
    {
      World world;
      world.Start();
      world.Check("start");
      for (int i = 0; i < kSteps && !::testing::Test::HasFailure(); ++i) {
        std::string what;
        world.Step(rng, &what);
        steps << "  " << i << ": " << what << "\n";
        world.Check(what);
      }
      if (!::testing::Test::HasFailure()) {
        world.Restart();
        world.Settle();
        world.Check("settled");
        world.CheckAllEnded();
      }
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "schedule " << seed
                    << " (replay with ZV_PROPERTY_SEED=" << seed << "):\n"
                    << steps.str();
      return;
    }
  }
}

}  // namespace
}  // namespace zorvane
