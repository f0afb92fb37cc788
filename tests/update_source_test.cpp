// An update whose new binary cannot be used is refused when it is asked
// for, with the reason, before anything is begun.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/update_source.h"
#include "platform/file.h"
#include "tests/support/scratch_dir.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace zorvane {
namespace {

class UpdateSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(MakeDirs(dir_.Path("a-directory")));
    dir_.WriteFile("new-build", "#!/bin/sh\n");
    dir_.WriteFile("plain-file", "data\n");
#if !defined(_WIN32)
    ASSERT_EQ(::chmod(dir_.Path("new-build").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.Path("plain-file").c_str(), 0644), 0);
#endif
  }

  // The reason given for `path`, or "" when it is accepted.
  std::string Refusal(const std::string& path) {
    Error err = CheckUpdateSource(path);
    return err ? err.message() : "";
  }

  ScratchDir dir_;
};

TEST_F(UpdateSourceTest, AnExecutableIsAccepted) {
  EXPECT_EQ(Refusal(dir_.Path("new-build")), "");
}

TEST_F(UpdateSourceTest, EachFaultIsNamed) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::string missing = dir_.Path("missing");
  const std::string directory = dir_.Path("a-directory");
  std::vector<Case> cases = {
      {"new-build", "new-build: not an absolute path"},
      {"sub/../new-build", "sub/../new-build: not an absolute path"},
      {missing, missing + ": no such file"},
      {directory, directory + ": not a regular file"},
  };
#if defined(_WIN32)
  // Absolute only on the current drive, or against its current directory.
  cases.push_back(
      {"\\zv\\new-build.exe", "\\zv\\new-build.exe: not an absolute path"});
  cases.push_back({"C:new-build.exe", "C:new-build.exe: not an absolute path"});
#else
  const std::string plain = dir_.Path("plain-file");
  cases.push_back({plain, plain + ": not executable"});
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.path), c.reason) << c.path;
  }
}

#if !defined(_WIN32)
// A build is moved as it is: a link would be installed as a link and run
// whatever it points to, and a Core started through one looks for its
// Command beside the link's target.
TEST_F(UpdateSourceTest, ABuildMustNotBeALink) {
  const std::string link = dir_.Path("link-to-build");
  const std::string dangling = dir_.Path("dangling");
  ASSERT_EQ(::symlink(dir_.Path("new-build").c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("gone").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(Refusal(link), link + ": a symbolic link");
  EXPECT_EQ(Refusal(dangling), dangling + ": a symbolic link");
}
#endif

}  // namespace
}  // namespace zorvane
