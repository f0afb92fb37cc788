// The client's wait on an update's verdict, against a scripted Core and a
// clock that moves only when the wait sleeps.

#include "client/update_wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Time passes only in Sleep, all at once.
class SteppingClock final : public Clock {
 public:
  MonoTime Now() override { return now_; }
  WallTime WallNow() override { return WallTime(now_.time_since_epoch()); }
  std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()>) override {
    ADD_FAILURE() << "the wait arms no timer";
    return nullptr;
  }
  std::unique_ptr<Ticker> NewTicker(Duration) override {
    ADD_FAILURE() << "the wait uses no ticker";
    return nullptr;
  }
  bool Sleep(Duration delay, ShutdownSignal*) override {
    now_ += delay;
    return true;
  }
  Duration elapsed() const { return now_ - MonoTime(); }

 private:
  MonoTime now_{};
};

UpdateRecord Record(int64_t id, UpdateOutcome outcome,
                    const std::string& path = "/opt/new",
                    UpdateKind kind = UpdateKind::kCommand) {
  UpdateRecord r;
  r.Id = id;
  r.Kind = kind;
  r.Path = path;
  r.Outcome = outcome;
  r.FromVersion = "1.0";
  r.ToVersion = "1.1";
  return r;
}

// A Core as the wait sees it: its state before the update, its replies to
// the update, and the newest record each status after it shows.
class ScriptedCore final : public UpdateWaitLink {
 public:
  std::optional<UpdateRecord> newest_before;
  std::deque<std::string> states;         // one per status before; then IDLE
  std::deque<std::string> replies{"OK"};  // one per update request
  // The newest record after the reply (not BUSY); the last one repeats.
  std::deque<std::optional<UpdateRecord>> after;
  int broken_after_ok = 0;  // statuses after the reply that fail: a restart

  std::vector<IPCMessage> updates;
  int reconnects = 0;
  int64_t epoch = 4;

  Result<IPCMessage> Request(const IPCMessage& request) override {
    if (request.Type != "CORE_STATUS") {
      updates.push_back(request);
      const std::string reply = replies.empty() ? "OK" : replies.front();
      if (!replies.empty()) replies.pop_front();
      // Whatever the reply, the Core may have recorded the update.
      if (reply != "BUSY") answered_ = true;
      if (reply == "ERROR") {
        return IPCMessage{.Type = "ERROR", .Error = "not signed"};
      }
      return IPCMessage{.Type = reply};
    }
    CoreStatusDetails details;
    details.CoreEpoch = epoch;
    details.State = "IDLE";
    if (!answered_) {
      if (!states.empty()) {
        details.State = states.front();
        states.pop_front();
      }
      details.LastUpdate = newest_before;
    } else {
      if (broken_after_ok > 0) {
        --broken_after_ok;
        broken_ = true;
        return Error::Msg("pipe closed", ErrorKind::kClosed);
      }
      if (!after.empty()) {
        details.LastUpdate = after.front();
        if (after.size() > 1) after.pop_front();
      } else {
        details.LastUpdate = newest_before;
      }
    }
    return IPCMessage{.Type = "CORE_STATUS", .Details = details};
  }

  Error Reconnect(MonoTime) override {
    ++reconnects;
    if (broken_) ++epoch;  // the successor answers
    broken_ = false;
    return {};
  }

 private:
  bool answered_ = false;
  bool broken_ = false;
};

UpdateWaitRequest Request(UpdateKind kind = UpdateKind::kCommand) {
  UpdateWaitRequest request;
  request.kind = kind;
  request.path = "/opt/new";
  request.timeout = seconds(60);
  request.poll_interval = milliseconds(250);
  return request;
}

struct Waited {
  UpdateWaitResult result;
  Duration elapsed;
};

Waited Wait(ScriptedCore& core, const UpdateWaitRequest& request) {
  SteppingClock clock;
  Result<UpdateWaitResult> waited =
      UpdateAndWait(core, clock, request, /*cancel=*/nullptr);
  EXPECT_TRUE(waited.ok()) << waited.error().message();
  return {waited.ok() ? *waited : UpdateWaitResult{}, clock.elapsed()};
}

TEST(UpdateWaitTest, ReturnsTheVerdictOfItsOwnRecord) {
  struct Case {
    const char* name;
    UpdateOutcome outcome;
  } cases[] = {
      {"kept", UpdateOutcome::kKept},
      {"rolled back", UpdateOutcome::kRolledBack},
      {"failed", UpdateOutcome::kFailed},
      {"interrupted", UpdateOutcome::kInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCore core;
    // An older update of the same file, kept: never taken for this one.
    core.newest_before = Record(6, UpdateOutcome::kKept);
    core.after = {core.newest_before, Record(7, UpdateOutcome::kPending),
                  Record(7, UpdateOutcome::kPending), Record(7, c.outcome)};
    Waited waited = Wait(core, Request());
    EXPECT_EQ(waited.result.end, UpdateWaitEnd::kVerdict);
    ASSERT_TRUE(waited.result.record);
    EXPECT_EQ(waited.result.record->Id, 7);
    EXPECT_EQ(waited.result.record->Outcome, c.outcome);
    ASSERT_EQ(core.updates.size(), 1u);
    EXPECT_EQ(core.updates[0].Type, "APPLY_UPDATE");
    EXPECT_EQ(core.updates[0].Path, "/opt/new");
  }
}

// A busy Core is waited for; an update that finds it busy after all goes
// back to waiting, and is sent again once it is idle.
TEST(UpdateWaitTest, SendsOnlyToAnIdleCore) {
  ScriptedCore core;
  core.states = {"GRACE_WINDOW", "SWAPPING", "IDLE", "GRACE_WINDOW"};
  core.replies = {"BUSY", "OK"};
  core.after = {Record(1, UpdateOutcome::kKept)};
  Waited waited = Wait(core, Request());
  EXPECT_EQ(waited.result.end, UpdateWaitEnd::kVerdict);
  EXPECT_EQ(core.updates.size(), 2u);
  EXPECT_TRUE(core.states.empty());
  // Two busy looks, the BUSY reply and one more busy look: four pauses.
  EXPECT_EQ(waited.elapsed, milliseconds(4 * 250));
}

TEST(UpdateWaitTest, ARefusalCarriesItsRecordWhenTheCoreKeptOne) {
  ScriptedCore with_record;
  with_record.replies = {"ERROR"};
  with_record.after = {Record(3, UpdateOutcome::kRefused)};
  Waited recorded = Wait(with_record, Request());
  EXPECT_EQ(recorded.result.end, UpdateWaitEnd::kVerdict);
  ASSERT_TRUE(recorded.result.record);
  EXPECT_EQ(recorded.result.record->Outcome, UpdateOutcome::kRefused);

  // Refused before anything was recorded (a request the Core could not
  // read): the reply is all there is.
  ScriptedCore without;
  without.replies = {"ERROR"};
  without.newest_before = Record(2, UpdateOutcome::kKept);
  Waited bare = Wait(without, Request());
  EXPECT_EQ(bare.result.end, UpdateWaitEnd::kRefused);
  EXPECT_FALSE(bare.result.record);
  EXPECT_EQ(bare.result.refusal,
            "{\"type\":\"ERROR\",\"error\":\"not signed\"}");
}

// A Core's own update closes the connection; the wait dials its successor
// and reads the verdict there.
TEST(UpdateWaitTest, FollowsACoreAcrossItsRestart) {
  ScriptedCore core;
  core.after = {
      Record(9, UpdateOutcome::kPending, "/opt/new", UpdateKind::kCore),
      Record(9, UpdateOutcome::kKept, "/opt/new", UpdateKind::kCore)};
  core.broken_after_ok = 1;
  Waited waited = Wait(core, Request(UpdateKind::kCore));
  EXPECT_EQ(waited.result.end, UpdateWaitEnd::kVerdict);
  ASSERT_TRUE(waited.result.record);
  EXPECT_EQ(waited.result.record->Outcome, UpdateOutcome::kKept);
  EXPECT_EQ(core.reconnects, 1);
  EXPECT_EQ(core.epoch, 5);
  ASSERT_EQ(core.updates.size(), 1u);
  EXPECT_EQ(core.updates[0].Type, "CORE_UPDATE");
}

// Records of another file or kind are not this update's.
TEST(UpdateWaitTest, TimesOutOnAVerdictThatNeverComes) {
  struct Case {
    const char* name;
    std::optional<UpdateRecord> newest;
    bool record_seen;
  } cases[] = {
      {"pending", Record(4, UpdateOutcome::kPending), true},
      {"another file", Record(4, UpdateOutcome::kKept, "/opt/other"), false},
      {"another kind",
       Record(4, UpdateOutcome::kKept, "/opt/new", UpdateKind::kCore), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCore core;
    core.after = {c.newest};
    UpdateWaitRequest request = Request();
    request.timeout = seconds(10);
    Waited waited = Wait(core, request);
    EXPECT_EQ(waited.result.end, UpdateWaitEnd::kTimedOut);
    EXPECT_EQ(waited.result.record.has_value(), c.record_seen);
    // Never past the deadline.
    EXPECT_EQ(waited.elapsed, seconds(10));
  }
}

TEST(UpdateWaitTest, ABusyCoreThatStaysBusyTimesOutWithoutTheUpdate) {
  ScriptedCore core;
  core.states = std::deque<std::string>(100, "GRACE_WINDOW");
  UpdateWaitRequest request = Request();
  request.timeout = seconds(5);
  Waited waited = Wait(core, request);
  EXPECT_EQ(waited.result.end, UpdateWaitEnd::kTimedOut);
  EXPECT_TRUE(core.updates.empty());
}

}  // namespace
}  // namespace zorvane
