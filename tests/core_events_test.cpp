// The Core's events reach the system's event log as the log lines that
// record them, with their ids and severities, and every line still reaches
// the log itself.

#include "core/logging/core_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "tests/support/log_capture.h"

namespace zorvane {
namespace {

// What one call of the reporter was given, kept so that the tests can compare it after the logger
// has returned.
struct Reported {
  EventSeverity severity;
  uint32_t id;
  std::string text;
  // ElementsAre compares with this: severity, id and text must all match, so the right id with the
  // wrong severity still fails.
  friend bool operator==(const Reported&, const Reported&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; the severity
// is shown as its number.
void PrintTo(const Reported& r, std::ostream* os) {
  *os << "{" << static_cast<int>(r.severity) << ", " << r.id << ", \"" << r.text
      << "\"}";
}

// Writes into a vector the test owns, because the logger takes the reporter itself by unique_ptr
// and the test keeps no handle to it.
class RecordingReporter final : public EventReporter {
 public:
  explicit RecordingReporter(std::vector<Reported>* out) : out_(out) {}
  void Report(EventSeverity severity, uint32_t id,
              std::string_view text) override {
    // The text arrives as a view, so it is copied: the record must not depend on how long the
    // caller's buffer lives.
    out_->push_back({severity, id, std::string(text)});
  }

 private:
  // Not owned. The vector must outlive every report the logger may still make through this object.
  std::vector<Reported>* out_;
};

struct EventCase {
  const char* name;
  std::string message;
  // The single report the message must cause, or nullopt when it must reach the log without
  // causing one.
  std::optional<Reported> event;
};

// Keeps the parameter's printed form to its name instead of a dump of the whole struct.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class CoreEventsTest : public ::testing::TestWithParam<EventCase> {};

// Logs one message through a logger with a recording reporter, then checks both destinations: the
// log, which must have the line in every case, and the reporter, which must have it only when the
// case names an event.
TEST_P(CoreEventsTest, ALoggedMessageIsReportedWhenItIsAnEvent) {
  const EventCase& c = GetParam();
  // Declared before the logger: locals are destroyed in reverse order, so the vector is still
  // there for as long as the reporter points to it.
  std::vector<Reported> reported;
  LogCapture log;
  log.logger().SetEventReporter(std::make_unique<RecordingReporter>(&reported));

  // Every case is logged at info level, even those expected as warnings or errors. The severity
  // therefore has to come from the message: "Distress" goes in through LogInfo and must come out
  // as kError with id 3.
  log.logger().LogInfo(c.message);

  // Exactly one line, with the level's prefix. The reported text is compared without that prefix,
  // so the reporter must get the bare message.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"info: " + c.message});
  if (c.event) {
    // One report and no more: a message that matched two events would fail here.
    EXPECT_THAT(reported, ::testing::ElementsAre(*c.event));
  } else {
    EXPECT_THAT(reported, ::testing::IsEmpty());
  }
}

constexpr auto kInfo = EventSeverity::kInformation;
constexpr auto kWarning = EventSeverity::kWarning;
constexpr auto kError = EventSeverity::kError;

// The last argument turns each case's name into part of the test's name, so names must be unique
// and made of letters, digits or underscores. Both wordings of the stop share id 2, while "Update
// kept" gives id 5 for the command and no event for the core.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreEventsTest,
    ::testing::Values(
        EventCase{"Started", "[CORE] Service started successfully",
                  Reported{kInfo, 1, "[CORE] Service started successfully"}},
        EventCase{"Stopped", "[CORE] Service stopped",
                  Reported{kInfo, 2, "[CORE] Service stopped"}},
        EventCase{"StoppedInConflict",
                  "[CORE] Service stopped (was in conflict-avoidance mode)",
                  Reported{kInfo, 2,
                           "[CORE] Service stopped (was in "
                           "conflict-avoidance mode)"}},
        EventCase{"Distress", "[CORE] Distress threshold reached",
                  Reported{kError, 3, "[CORE] Distress threshold reached"}},
        EventCase{"GaveUp",
                  "[CORE] Max crash count reached - stopping restart attempts",
                  Reported{kError, 4,
                           "[CORE] Max crash count reached - stopping "
                           "restart attempts"}},
        EventCase{"UpdateKept",
                  "[CORE] Update kept: command 1.0 → 1.1 (update 3)",
                  Reported{kInfo, 5,
                           "[CORE] Update kept: command 1.0 → 1.1 (update "
                           "3)"}},
        EventCase{"UpdateRolledBack",
                  "[CORE] Update rolled back: command 1.0 → 1.1 (update 3): "
                  "no heartbeat",
                  Reported{kWarning, 6,
                           "[CORE] Update rolled back: command 1.0 → 1.1 "
                           "(update 3): no heartbeat"}},
        EventCase{"UpdateFailed",
                  "[CORE] Update failed: command 1.0 → 1.1 (update 3): "
                  "crashed; no previous build to roll back to",
                  Reported{kError, 9,
                           "[CORE] Update failed: command 1.0 → 1.1 (update "
                           "3): crashed; no previous build to roll back to"}},
        // A grace window is every start's, not only an update's: its
        // verdict alone says nothing of an update.
        EventCase{"GracePassed",
                  "[CORE] Grace window passed - Command is healthy",
                  std::nullopt},
        EventCase{"GraceFailed",
                  "[CORE] Grace window failed - Command unhealthy",
                  std::nullopt},
        EventCase{"StartupRollback",
                  "[CORE] Detected crash after upgrade, rolling back",
                  std::nullopt},
        // The Core's own update says so with its own lines.
        EventCase{"CoreUpdateKept",
                  "[CORE] Update kept: core 1.0 → 1.1 (update 4)",
                  std::nullopt},
        EventCase{"UpdateRefused",
                  "[CORE] Update refused: command 1.0 → unknown (update 3): "
                  "x: no such file",
                  std::nullopt},
        EventCase{"SelfUpdate",
                  "[CORE] UPDATE COMPLETE - Triggering SCM restart",
                  Reported{kInfo, 7,
                           "[CORE] UPDATE COMPLETE - Triggering SCM restart"}},
        EventCase{"SelfUpdateFailed",
                  "[CORE] Self-update failed - resuming supervision",
                  Reported{kWarning, 8,
                           "[CORE] Self-update failed - resuming "
                           "supervision"}},
        // Everything else stays in the Core's own log.
        EventCase{"Starting", "[CORE] Service starting", std::nullopt},
        EventCase{"Stopping", "[CORE] Service stopping", std::nullopt},
        EventCase{"Crash", "[CORE] Crash detected (count=1)", std::nullopt},
        // An event's words inside another line are not the event.
        EventCase{"Quoted", "[IPC] Received: [CORE] Distress threshold reached",
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A message below the logger's level is neither written nor reported.
TEST(CoreEventsLevelTest, AMessageBelowTheLevelIsNotReported) {
  std::vector<Reported> reported;
  // With the threshold at kError, the info line below is dropped although the same text is event 1
  // in the table above.
  LogCapture log(LogLevel::kError);
  log.logger().SetEventReporter(std::make_unique<RecordingReporter>(&reported));

  log.logger().LogInfo("[CORE] Service started successfully");
  log.logger().LogError("[CORE] Distress threshold reached");

  // Only the second message is left, which shows that the level is applied before the reporter is
  // called and that the reporter still works after a dropped line.
  EXPECT_THAT(reported, ::testing::ElementsAre(Reported{
                            kError, 3, "[CORE] Distress threshold reached"}));
}

}  // namespace
}  // namespace zorvane
