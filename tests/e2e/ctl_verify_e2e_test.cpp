// zorvane-ctl verify, the real program, against update keys and signatures
// that openssl made at build time; no Core is involved.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/update_trust.h"
#include "tests/support/program_runner.h"
#include "tests/support/signed_build.h"

namespace zorvane {
namespace {

using ::testing::HasSubstr;

// Runs the real verify command and checks its exit status together with a piece of its output. The
// table test arranges keys and a signature in a SignedBuild, then passes that fixture's base
// directory and build path to the program. The other test needs no fixture, since its argument
// lists are expected to fail with status 2.
struct VerifyCase {
  const char* name;
  std::function<void(const SignedBuild&)> arrange;
  int exit_code;
  const char* said;  // part of what it prints
};

TEST(CtlVerify, ExitStatusSaysWhatTheCoreWouldDo) {
  const VerifyCase cases[] = {
      {"signed by the second key",
       [](const SignedBuild& f) {
         f.InstallKey("a");
         f.InstallKey("b");
         // Only the key installed second matches, so giving up after the first would yield 1.
         f.StageBuild(SignedBuild::Fixture("build.b.sig"));
       },
       0, ": signed by "},
      {"signed by another key",
       [](const SignedBuild& f) {
         f.InstallKey("a");
         f.StageBuild(SignedBuild::Fixture("build.other.sig"));
       },
       1, "no key matches: "},
      {"unsigned",
       [](const SignedBuild& f) {
         f.InstallKey("a");
         // Status 1 also covers a signature no key matches; only the message tells them apart.
         f.StageBuild("");
       },
       1, "no signature: "},
      {"a key the Core cannot use",
       [](const SignedBuild& f) {
         f.InstallKey("a");
         f.InstallKey("ed25519");
         // Key a matches this signature, yet 5 is expected: one unusable key outweighs a match.
         f.StageBuild(SignedBuild::Fixture("build.a.sig"));
       },
       5, "bad key: "},
      {"no keys installed",
       [](const SignedBuild& f) {
         f.StageBuild(SignedBuild::Fixture("build.a.sig"));
       },
       6, "the Core takes unsigned updates"},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because the last row relies on no keys being installed.
    SignedBuild fixture;
    c.arrange(fixture);
    RunResult run = RunProgram(
        ZV_CTL_EXE,
        {"verify", "--base-dir", fixture.base_dir(), fixture.BuildPath()});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(c.said));
  }
}

TEST(CtlVerify, MalformedCommandLinesAreUsageErrors) {
  // In order: no build path, an option without its value, and two paths.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"verify"}, {"verify", "--base-dir"}, {"verify", "a", "b"}}) {
    RunResult run = RunProgram(ZV_CTL_EXE, args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr("verify: "));
  }
}

}  // namespace
}  // namespace zorvane
