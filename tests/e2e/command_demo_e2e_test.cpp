// The demo Command as the Core's agent, talking to a stand-in Core on a pipe
// of the test's own (ZV_DEMO_PIPE).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/pipe_lines.h"
#include "tests/support/program_runner.h"
#include "tests/support/unique_pipe_name.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds on what the agent does on its own time: it dials at once and pings
// every 5 seconds.
constexpr milliseconds kPrompt{10000};
// Four times the 5 second ping interval, so a late tick or a slow machine does not fail a test.
constexpr milliseconds kAfterATick{20000};

constexpr char kPing[] = "{\"type\":\"PING\",\"version\":\"3.1.4\"}\n";
constexpr char kPong[] = "{\"type\":\"PONG\"}\n";

// Plays the Core for one agent process at a time. A test normally calls Listen, then StartAgent,
// then AcceptWithin, and reads and answers lines on the connection it gets. The listener and the
// agent belong to the fixture, so a test that stops halfway still has both cleaned up.
class DemoCommandTest : public ::testing::Test {
 protected:
  // Null members are skipped, since tests reset them on the way. Errors are ignored because the
  // agent may already have ended by itself.
  ~DemoCommandTest() override {
    if (listener_) listener_->Close();
    if (agent_) {
      agent_->Terminate().Ignore();
      agent_->Wait().error().Ignore();
    }
  }

  void Listen() {
    auto listener = ListenPipe(name_);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(*listener);
  }

  // The stand-in Core goes away with every connection it holds.
  void StopListening() {
    // Leaves listener_ null, so Listen can fill it again and the destructor has nothing to close.
    listener_->Close();
    listener_.reset();
  }

  // The agent's next connection, or null (and a test failure) when none
  // comes within `limit`.
  std::unique_ptr<PipeConnection> AcceptWithin(milliseconds limit) {
    // Accept has no time limit of its own, so it runs on another thread and the limit is put on
    // the future.
    auto accepted =
        std::async(std::launch::async, [this] { return listener_->Accept(); });
    if (accepted.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the agent did not connect";
      // Closing makes the pending Accept return with an error. Without it the get() below would
      // block for good.
      listener_->Close();
    }
    auto conn = accepted.get();
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  void StartAgent(std::vector<std::pair<std::string, std::string>> env) {
    env.push_back({"ZV_DEMO_PIPE", name_});
    env.push_back({"ZV_DEMO_VERSION", "3.1.4"});
    // The test passes its own process id as the Core's, since it stands in for the Core here.
    agent_ = StartProgram(ZV_COMMAND_DEMO_EXE,
                          {"-m", "agentsvc", "-epoch", "7", "-core-pid",
                           std::to_string(CurrentProcessId())},
                          std::move(env));
    ASSERT_NE(agent_, nullptr);
  }

  // Fixed for the whole test, so a second Listen reopens the very pipe the running agent was told
  // to dial.
  const std::string name_ = UniquePipeName("zv-demo");
  std::unique_ptr<PipeListener> listener_;
  std::unique_ptr<Process> agent_;
};

// The setting is a type, a path and an optional hash, parted by colons, and a path may hold a
// colon itself. "CORE_UPDATE:C:\zv\core.new" must give the path C:\zv\core.new and no
// expected_hash, not the path C and a hash. A trailing colon with nothing behind it also means no
// hash.
TEST_F(DemoCommandTest, SendsItsOneRequestAfterTheFirstPong) {
  const std::string hash(64, 'e');
  struct Case {
    std::string setting;  // ZV_DEMO_REQUEST
    std::string request;
  } cases[] = {
      {"APPLY_UPDATE:/opt/zv/zorvane-command.new",
       "{\"type\":\"APPLY_UPDATE\",\"path\":\"/opt/zv/"
       "zorvane-command.new\"}\n"},
      {"CORE_UPDATE:C:\\zv\\core.new:" + hash,
       "{\"type\":\"CORE_UPDATE\",\"path\":\"C:\\\\zv\\\\core.new\","
       "\"expected_hash\":\"" +
           hash + "\"}\n"},
      {"CORE_UPDATE:/opt/zv/core.new:",
       "{\"type\":\"CORE_UPDATE\",\"path\":\"/opt/zv/core.new\"}\n"},
      {"CORE_UPDATE:C:\\zv\\core.new",
       "{\"type\":\"CORE_UPDATE\",\"path\":\"C:\\\\zv\\\\core.new\"}\n"},
      {"CLEAR_DISTRESS", "{\"type\":\"CLEAR_DISTRESS\"}\n"},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    StartAgent({{"ZV_DEMO_REQUEST", c.setting}});
    std::unique_ptr<PipeConnection> core = AcceptWithin(kPrompt);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(ExpectLine(*core), kPing);
    SendText(*core, kPong);
    EXPECT_EQ(ExpectLine(*core), c.request);
    SendText(*core, "{\"type\":\"OK\"}\n");
    // The agent must be gone before the next case: it dials again when it loses its connection,
    // and the shared listener could then take the old agent for the new one.
    agent_->Terminate().Ignore();
    agent_->Wait().error().Ignore();
    agent_.reset();
  }
}

TEST_F(DemoCommandTest, KeepsPingingAndFindsTheCoreAgainAfterItRestarts) {
  Listen();
  StartAgent({});
  std::unique_ptr<PipeConnection> core = AcceptWithin(kPrompt);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(ExpectLine(*core), kPing);
  SendText(*core, kPong);
  // The next heartbeat, on the same connection.
  EXPECT_EQ(ExpectLine(*core, kAfterATick), kPing);
  SendText(*core, kPong);

  // Both the connection and the listener go, as in a real restart. The agent process stays the
  // same and has to dial again unprompted.
  core->Close();
  StopListening();
  Listen();
  std::unique_ptr<PipeConnection> restarted = AcceptWithin(kAfterATick);
  ASSERT_NE(restarted, nullptr);
  EXPECT_EQ(ExpectLine(*restarted), kPing);
}

TEST_F(DemoCommandTest, EndsOnTimeWhateverTheHeartbeatIsDoing) {
  struct Case {
    const char* name;
    bool core_listens;
    bool silent;
    bool connects;
  } cases[] = {
      {"answered heartbeats", true, false, true},
      {"no Core to dial", false, false, false},
      {"silent", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.core_listens) Listen();
    // The stand-in waits for the agent before the agent exists, so a
    // connection is taken at once.
    std::future<Result<std::unique_ptr<PipeConnection>>> accepted;
    // Without a listener the future stays invalid and must not be touched, which is why the checks
    // further down test core_listens first.
    if (c.core_listens) {
      accepted = std::async(std::launch::async,
                            [this] { return listener_->Accept(); });
    }
    StartAgent({{"ZV_DEMO_EXIT_AFTER_MS", "1000"},
                {"ZV_DEMO_EXIT_CODE", "5"},
                {"ZV_DEMO_SILENT", c.silent ? "1" : "0"}});
    if (c.connects) {
      auto core = accepted.get();
      ASSERT_TRUE(core.ok()) << core.error().message();
      EXPECT_EQ(ExpectLine(**core), kPing);
      SendText(**core, kPong);
    }
    auto code = agent_->WaitFor(kPrompt);
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, 5);
    agent_.reset();
    if (c.core_listens && !c.connects) {
      // Looked at only after the agent has ended, so no connection can still arrive and "not
      // ready" is final.
      EXPECT_NE(accepted.wait_for(milliseconds(0)), std::future_status::ready)
          << "the agent connected";
      // The Accept is still pending here, and get() returns only once the close has made it fail.
      listener_->Close();
      EXPECT_FALSE(accepted.get().ok());
    }
    if (c.core_listens) StopListening();
  }
}

}  // namespace
}  // namespace zorvane
