// The worked example of the Command's contract (docs/command-contract.md),
// played against the pipe's request handler and a real supervisor: the
// document says what the Core answers.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/ipc/ipc_server.h"
#include "tests/support/supervisor_fixture.h"

namespace zorvane {
namespace {

// The "> request" and "< reply" line pairs of the document, in order.
std::vector<std::pair<std::string, std::string>> Exchanges(
    const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::vector<std::pair<std::string, std::string>> exchanges;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("> ", 0) == 0) {
      exchanges.push_back({line.substr(2), ""});
    } else if (line.rfind("< ", 0) == 0) {
      EXPECT_FALSE(exchanges.empty() || !exchanges.back().second.empty())
          << "a reply without its request: " << line;
      if (!exchanges.empty()) exchanges.back().second = line.substr(2) + "\n";
    }
  }
  return exchanges;
}

class ContractDocTest : public SupervisorFixture {};

TEST_F(ContractDocTest, TheWorkedExampleIsWhatTheCoreAnswers) {
  const auto exchanges = Exchanges(ZV_DOCS_DIR "/command-contract.md");
  ASSERT_GE(exchanges.size(), 5u);

  // A Command past its grace window, healthy, with the distress flag raised.
  WriteState("{\"core_epoch\":3,\"distress\":true}");
  StartWithCommand();
  pipe_->healthy_ = true;
  Pass(std::chrono::seconds(45));
  ASSERT_EQ(supervisor_->GetState(), CoreState::kIdle) << log_.Dump();
  IPCServer server(log_.logger(), *supervisor_, clock_);
  PipePeer command;
  command.pid = launcher_.last_command()->pid();

  for (const auto& [request, reply] : exchanges) {
    SCOPED_TRACE(request);
    auto decoded = DecodeIPCMessage(request);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(EncodeIPCMessage(server.handleMessage(*decoded, command)), reply);
  }
}

}  // namespace
}  // namespace zorvane
