// The /proc table's index of candidate processes: between two scans it looks
// only at the processes it found and at those the kernel's events name. The
// events come from a fake (to refuse, overflow or stop them at will) or, as
// root in the initial PID namespace, from the kernel's process connector;
// the processes are real copies of system programs under names of our own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/posix/procfs_process_table.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/manual_clock.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr auto kWaitLimit = std::chrono::seconds(10);

std::string UniqueImageName() {
  static std::atomic<int> counter{0};
  char name[32];
  std::snprintf(name, sizeof name, "zvix%07lld%04d",
                static_cast<long long>(CurrentProcessId() % 10000000),
                counter++ % 10000);
  return name;
}

template <typename Predicate>
bool PollUntil(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Until the new program runs, the child is a copy of its starter; its
// arguments are set up last.
bool Executed(int64_t pid, const std::string& program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  Result<std::string> cmdline = ReadWholeFile(proc + "/cmdline");
  return std::filesystem::read_symlink(proc + "/exe", ec) == program &&
         cmdline.ok() && !cmdline->empty();
}

// What the fake source does; the table owns the source, the test this.
struct FakeEvents {
  Error refusal;                      // Subscribe's answer
  std::vector<ProcessEvent> queued;   // handed out by the next Drain
  std::deque<DrainOutcome> outcomes;  // the next Drains' outcomes
  int subscribes = 0;
  int drains = 0;
};

class FakeEventSource final : public ProcessEventSource {
 public:
  explicit FakeEventSource(FakeEvents* events) : events_(events) {}

  Error Subscribe() override {
    ++events_->subscribes;
    return events_->refusal;
  }

  DrainOutcome Drain(std::vector<ProcessEvent>* events) override {
    ++events_->drains;
    events->insert(events->end(), events_->queued.begin(),
                   events_->queued.end());
    events_->queued.clear();
    if (events_->outcomes.empty()) return DrainOutcome::kComplete;
    DrainOutcome outcome = events_->outcomes.front();
    events_->outcomes.pop_front();
    return outcome;
  }

 private:
  FakeEvents* events_;
};

ProcessEvent Exec(int64_t pid) { return {ProcessEvent::Kind::kExec, pid, 0}; }
ProcessEvent Fork(int64_t pid, int64_t parent) {
  return {ProcessEvent::Kind::kFork, pid, parent};
}

class ProcessIndexTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& process : processes_) {
      process->Terminate().Ignore();
      process->Wait().error().Ignore();
    }
  }

  std::unique_ptr<ProcessTable> newTable(
      std::unique_ptr<ProcessEventSource> source) {
    return NewProcfsProcessTable(clock_, std::move(source));
  }

  Process& start(const std::string& system_program, const std::string& name,
                 std::vector<std::string> args) {
    const std::string dir = dir_.Path("bin" + std::to_string(installed_++));
    std::filesystem::create_directories(dir);
    ProcessSpec spec;
    spec.program = InstallProgram(system_program, dir, name);
    spec.args = std::move(args);
    spec.new_process_group = true;
    auto process = StartProcess(spec);
    if (!process.ok()) throw std::runtime_error(process.error().message());
    processes_.push_back(std::move(process).value());
    const int64_t pid = processes_.back()->pid();
    EXPECT_TRUE(PollUntil([&] { return Executed(pid, spec.program); }));
    return *processes_.back();
  }

  int64_t startSleeper(const std::string& name) {
    return start("/bin/sleep", name, {"300"}).pid();
  }

  std::vector<int64_t> list(ProcessTable& table, const std::string& image) {
    Result<std::vector<int64_t>> pids = table.ListByImage(image);
    EXPECT_TRUE(pids.ok()) << pids.error().message();
    return pids.ok() ? *pids : std::vector<int64_t>{};
  }
  std::vector<int64_t> list() { return list(*table_, image_); }

  ScratchDir dir_;
  ManualClock clock_;
  FakeEvents events_;
  std::unique_ptr<ProcessTable> table_ =
      newTable(std::make_unique<FakeEventSource>(&events_));
  const std::string image_ = UniqueImageName();
  std::vector<std::unique_ptr<Process>> processes_;
  int installed_ = 0;
};

TEST_F(ProcessIndexTest, BetweenScansOnlyTheProcessesEventsNameAreLookedAt) {
  const int64_t first = startSleeper(image_);
  EXPECT_THAT(list(), ElementsAre(first));

  // Started without an event: the table cannot know of it.
  const int64_t unreported = startSleeper(image_);
  EXPECT_THAT(list(), ElementsAre(first));

  events_.queued.push_back(Exec(unreported));
  EXPECT_THAT(list(), UnorderedElementsAre(first, unreported));

  // A copy of a process of the image is looked at; a copy of another is not,
  // nor is a program of another name that was executed.
  const int64_t copy = startSleeper(image_);
  const int64_t strangers_copy = startSleeper(image_);
  const int64_t other = startSleeper(image_ + "x");
  events_.queued = {Fork(copy, first), Fork(strangers_copy, 1), Exec(other)};
  EXPECT_THAT(list(), UnorderedElementsAre(first, unreported, copy));

  // A process that has ended leaves the list without an event.
  ASSERT_FALSE(processes_.front()->Terminate());
  ASSERT_TRUE(processes_.front()->WaitFor(kWaitLimit).ok());
  EXPECT_THAT(list(), UnorderedElementsAre(unreported, copy));

  EXPECT_EQ(events_.subscribes, 1);
}

TEST_F(ProcessIndexTest, EveryListingScansWhereTheEventsAreRefused) {
  events_.refusal = Error::Msg("refused");
  const int64_t first = startSleeper(image_);
  EXPECT_THAT(list(), ElementsAre(first));
  const int64_t second = startSleeper(image_);
  EXPECT_THAT(list(), UnorderedElementsAre(first, second));
  // Refused once, never asked again.
  EXPECT_EQ(events_.subscribes, 1);
  EXPECT_EQ(events_.drains, 0);
}

struct MissedCase {
  const char* name;
  DrainOutcome outcome;
  bool refused_again;  // a subscription that is lost cannot be made again
  int subscribes;
};

class ProcessIndexMissedTest
    : public ProcessIndexTest,
      public ::testing::WithParamInterface<MissedCase> {};

TEST_P(ProcessIndexMissedTest, EventsThatMayHaveBeenMissedBringAScan) {
  const MissedCase& c = GetParam();
  const int64_t first = startSleeper(image_);
  EXPECT_THAT(list(), ElementsAre(first));

  const int64_t missed = startSleeper(image_);
  events_.outcomes.push_back(c.outcome);
  if (c.refused_again) events_.refusal = Error::Msg("refused");
  EXPECT_THAT(list(), UnorderedElementsAre(first, missed));
  EXPECT_EQ(events_.subscribes, c.subscribes);

  // Afterwards: the index again, or a scan each time without events.
  const int64_t later = startSleeper(image_);
  if (c.refused_again) {
    EXPECT_THAT(list(), UnorderedElementsAre(first, missed, later));
  } else {
    EXPECT_THAT(list(), UnorderedElementsAre(first, missed));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProcessIndexMissedTest,
    ::testing::Values(MissedCase{"Overflowed", DrainOutcome::kOverflowed, false,
                                 1},
                      MissedCase{"Lost", DrainOutcome::kLost, false, 2},
                      MissedCase{"LostForGood", DrainOutcome::kLost, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessIndexTest, ASafetyScanComesAtTheLatestAfterTheLongestInterval) {
  const int64_t first = startSleeper(image_);
  EXPECT_THAT(list(), ElementsAre(first));
  const int64_t unreported = startSleeper(image_);

  clock_.Advance(minutes(9));
  EXPECT_THAT(list(), ElementsAre(first));
  clock_.Advance(hours(12));
  EXPECT_THAT(list(), UnorderedElementsAre(first, unreported));
  EXPECT_EQ(events_.subscribes, 1);
}

// Each image has its index: the first listing of an image scans, and
// events reach every index.
TEST_F(ProcessIndexTest, ImagesAreIndexedApart) {
  const std::string other_image = image_ + "o";
  EXPECT_THAT(list(), IsEmpty());
  const int64_t mine = startSleeper(image_);
  const int64_t other = startSleeper(other_image);
  EXPECT_THAT(list(*table_, other_image), ElementsAre(other));
  events_.queued.push_back(Exec(mine));
  EXPECT_THAT(list(*table_, other_image), ElementsAre(other));
  EXPECT_THAT(list(), ElementsAre(mine));
}

TEST(SafetyScanIntervalTest, GrowsWithTheMachineWithinBounds) {
  using std::chrono::seconds;
  struct {
    size_t processes;
    Duration interval;
  } cases[] = {
      {0, minutes(10)},      {133, minutes(10)}, {134, seconds(603)},
      {1000, seconds(4500)}, {9600, hours(12)},  {10000, hours(12)},
      {SIZE_MAX, hours(12)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafetyScanInterval(c.processes), c.interval) << c.processes;
  }
}

// The kernel's own events, where this process may have them.
class ProcessConnectorTest : public ProcessIndexTest {
 protected:
  void SetUp() override {
    auto source = NewProcessConnector();
    Error err = source->Subscribe();
    if (err) GTEST_SKIP() << err.message();
    connector_ = source.get();
    real_table_ = newTable(std::move(source));
  }

  ProcessEventSource* connector_ = nullptr;  // owned by real_table_
  std::unique_ptr<ProcessTable> real_table_;
};

TEST_F(ProcessConnectorTest, ReportsExecutionsAndCopiesOfProcesses) {
  std::vector<ProcessEvent> events;
  ASSERT_EQ(connector_->Drain(&events), DrainOutcome::kComplete);
  // A shell whose subshell is a copy of it that executes nothing.
  Process& shell = start("/bin/sh", image_, {"-c", "(sleep 300; :) & wait"});
  int64_t subshell = 0;
  ASSERT_TRUE(PollUntil([&] {
    events.clear();
    // The first drain may have missed nothing; each gives what is new.
    if (connector_->Drain(&events) != DrainOutcome::kComplete) return false;
    for (const ProcessEvent& e : events) {
      if (e.kind == ProcessEvent::Kind::kFork && e.parent == shell.pid()) {
        subshell = e.pid;
      }
    }
    return subshell != 0;
  }));
  EXPECT_NE(subshell, shell.pid());
}

// The kernel reports an execution once it is complete, a moment after the
// new program can be seen: the table is asked until it knows.
TEST_F(ProcessConnectorTest, KeepsTheTableAsCurrentAsAScan) {
  EXPECT_THAT(list(*real_table_, image_), IsEmpty());

  const int64_t sleeper = startSleeper(image_);
  EXPECT_TRUE(PollUntil([&] {
    return list(*real_table_, image_) == std::vector<int64_t>{sleeper};
  }));

  const std::string shell_image = image_ + "s";
  EXPECT_THAT(list(*real_table_, shell_image), IsEmpty());
  Process& shell =
      start("/bin/sh", shell_image, {"-c", "(sleep 300; :) & wait"});
  std::vector<int64_t> scanned;
  auto scan = newTable(nullptr);
  ASSERT_TRUE(PollUntil([&] {
    scanned = list(*scan, shell_image);
    return scanned.size() == 2;
  }));
  EXPECT_THAT(scanned, Contains(shell.pid()));
  EXPECT_TRUE(
      PollUntil([&] { return list(*real_table_, shell_image) == scanned; }));
  EXPECT_THAT(list(*real_table_, image_), ElementsAre(sleeper));
}

}  // namespace
}  // namespace zorvane
