// The version probe's handling of the probe process, on fake processes.

#include "core/version_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/fake_processes.h"
#include "tests/support/log_capture.h"

namespace zorvane {
namespace {

TEST(ProbeVersionTest, StartsTheProbeContainedAndAlwaysEndsWhatItLeft) {
  struct Case {
    const char* name;
    ProbeBehaviour probe;
    std::string version;
  } cases[] = {
      {"answers", {"Zorvane Command 1.4.2\n", 0}, "1.4.2"},
      {"fails", {"Zorvane Command 1.4.2\n", 2}, "unknown"},
      {"never ends", {"", 0, /*hang=*/true}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLauncher launcher;
    launcher.SetProbe(c.probe);
    LogCapture log;
    // No time to wait: a probe that has not ended is out of time at once.
    EXPECT_EQ(ProbeVersion(launcher, log.logger(), "zorvane-command",
                           std::chrono::milliseconds(0)),
              c.version);
    ASSERT_EQ(launcher.probes().size(), 1u);
    EXPECT_EQ(launcher.probe_specs()[0].args,
              std::vector<std::string>{"-version"});
    EXPECT_TRUE(launcher.probe_specs()[0].contain);
    EXPECT_TRUE(launcher.probe_specs()[0].capture_stdout);
    EXPECT_TRUE(launcher.probes()[0]->tree_terminated());
    EXPECT_TRUE(launcher.probes()[0]->exited());
  }
}

}  // namespace
}  // namespace zorvane
