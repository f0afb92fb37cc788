/*
 * Checks which errors count as a pipe conflict, what the service registers itself with, and how it
 * behaves when its supervisor starts, stops or fails to start. The first two tests call free
 * functions directly. The others build a CoreService through the fixture's MakeService, whose
 * factory gives it a FakeSupervisor that returns a chosen error from Start and counts its stops in
 * the fixture. Results are read from the returned Error, pipe_conflict(), the stop count and the
 * captured log lines.
 */
#include "core/service/core_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace zorvane {
namespace {

// The first and seventh cases have the same text and the same code, 5, and differ only in their
// kind, so neither words nor code can decide. The wrapped case requires that Wrap keeps the kind.
TEST(PipeConflictTest, RecognisesTheListenersRefusalByItsKindAlone) {
  struct Case {
    Error error;
    bool conflict;
  } cases[] = {
      // The pipe listener's claim of a name another Core holds.
      {Error::Msg("open \\\\.\\pipe\\zorvane-core: Access is denied.",
                  ErrorKind::kPipeInUse, 5),
       true},
      {Error::Msg("bind /run/zorvane/zorvane-core: Address already in use",
                  ErrorKind::kPipeInUse, 98),
       true},
      {Error::Msg("open \\\\.\\pipe\\zorvane-core: Access denied.",
                  ErrorKind::kPipeInUse, 5),
       true},  // Wine's wording of the same code
      {Error::Msg("x", ErrorKind::kPipeInUse).Wrap("start"), true},
      // The same words from anything else: a state file held open, a spawn,
      // a socket, a refused pipe instance after the claim.
      {Error::Msg("open core-state.json: Access is denied.",
                  ErrorKind::kAccessDenied, 5),
       false},
      {Error::Msg("fork/exec zorvane-command.exe: Access is denied."), false},
      {Error::Msg("open \\\\.\\pipe\\zorvane-core: Access is denied.",
                  ErrorKind::kAccessDenied, 5),
       false},
      {Error::Msg("the pipe was denied"), false},
      {Error::Msg("bind /run/zorvane/zorvane-core: Address already in use",
                  ErrorKind::kAlreadyExists, 98),
       false},
      {Error(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPipeConflictError(c.error), c.conflict) << c.error.message();
  }
}

TEST(ServiceConfigTest, DescribesTheRegistration) {
  ServiceConfig config = GetServiceConfig();
  EXPECT_EQ(config.name, "ZorvaneCore");
  EXPECT_EQ(config.display_name, "Zorvane Command Core");
  EXPECT_EQ(config.description,
            "Zorvane Command Supervisor Service - Process management and "
            "zero-downtime updates");
  EXPECT_EQ(config.arguments, (std::vector<std::string>{"-m", "svc"}));
  // The options hold variants: at() throws if the key is missing and std::get throws if the value
  // has another type, so these lines check the stored type as well as the value.
  EXPECT_EQ(std::get<std::string>(config.options.at("StartType")), "automatic");
  EXPECT_EQ(std::get<std::string>(config.options.at("OnFailure")), "restart");
  EXPECT_EQ(std::get<std::string>(config.options.at("OnFailureDelayDuration")),
            "1s");
  // Must be stored as int64_t; a value held as another integer type would make std::get throw.
  EXPECT_EQ(std::get<int64_t>(config.options.at("OnFailureResetPeriod")),
            86400);
}

// A supervisor whose start fails with a chosen error.
class FakeSupervisor : public SupervisorControl {
 public:
  // The count goes through a pointer because the service owns the supervisor and the test has no
  // access to it.
  FakeSupervisor(Error start_error, int* stops)
      : start_error_(std::move(start_error)), stops_(stops) {}
  Error Start() override { return start_error_; }
  void Stop() override { ++*stops_; }

 private:
  Error start_error_;
  int* stops_;
};

class CoreServiceTest : public ::testing::Test {
 protected:
  // The factory captures the fixture, so a service must not outlive its test. The error is
  // captured by value, since the parameter is gone by the time the factory may run.
  CoreService MakeService(Error start_error) {
    return CoreService(log_.logger(), "BASE",
                       [this, start_error](Logger&, const std::string& dir) {
                         EXPECT_EQ(dir, "BASE");
                         return std::make_unique<FakeSupervisor>(start_error,
                                                                 &stops_);
                       });
  }
  LogCapture log_;
  int stops_ = 0;
};

TEST_F(CoreServiceTest, StartsAndStopsTheSupervisor) {
  CoreService service = MakeService(Error());
  EXPECT_FALSE(service.Start());
  // Stop must reach the supervisor exactly once, as the count below shows.
  EXPECT_FALSE(service.Stop());
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                 "info: [CORE] Service starting",
                                 "info: [CORE] Service started successfully",
                                 "info: [CORE] Service stopping",
                                 "info: [CORE] Service stopped"}));
}

TEST_F(CoreServiceTest, PipeConflictStaysIdleUntilStopped) {
  CoreService service = MakeService(
      Error::Msg("open pipe: Access is denied.", ErrorKind::kPipeInUse));
  // The supervisor failed, yet Start reports success: the conflict shows only in pipe_conflict()
  // and the log.
  EXPECT_FALSE(service.Start());
  EXPECT_TRUE(service.pipe_conflict());
  EXPECT_FALSE(service.Stop());
  // A supervisor that never started is not stopped.
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(
      log_.Messages(),
      (std::vector<std::string>{
          "info: [CORE] Service starting",
          "warning: [CORE] Another Core instance is already running (likely "
          "successor from handoff)",
          "info: [CORE] Exiting gracefully to avoid conflict",
          "info: [CORE] Service stopping",
          "info: [CORE] Service stopped (was in conflict-avoidance mode)"}));
}

// The second error has the access-denied words and code but not the kPipeInUse kind, so it must
// fail the service like the first.
TEST_F(CoreServiceTest, OtherStartErrorsFailTheService) {
  for (const Error& start_error :
       {Error::Msg("disk on fire"),
        Error::Msg("save core-state.json: open core-state.json.tmp: Access "
                   "is denied.",
                   ErrorKind::kAccessDenied, 5)}) {
    SCOPED_TRACE(start_error.message());
    CoreService service = MakeService(start_error);
    Error err = service.Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), start_error.message());
    EXPECT_FALSE(service.pipe_conflict());
    // Both rounds share one log. The messages differ, so the first round's line cannot satisfy the
    // second round's check.
    EXPECT_TRUE(log_.Has("error: [CORE] Failed to start supervisor: " +
                         start_error.message()));
    EXPECT_FALSE(log_.HasPrefix(
        "warning: [CORE] Another Core instance is already running"));
  }
}

}  // namespace
}  // namespace zorvane
