/*
 * Checks that CheckUpdateSignature refuses a build it has just accepted once one thing around the
 * key is loosened: a mode, a symbolic link in place of the key or its directory, or the key's
 * owner. The table test changes one thing per case and compares the start and the end of the
 * refusal. The owner test stands apart because it needs root, and it compares the whole message.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/update_trust.h"
#include "tests/support/signed_build.h"

namespace zorvane {
namespace {

// A key directory someone besides root (and the Core's own user) can
// change refuses every update, even one a key there signed.
struct UnsafeCase {
  // Only shown through SCOPED_TRACE, so it may hold spaces.
  const char* name;
  // Runs after the build was accepted, so it is the only change between the two checks.
  std::function<void(const SignedBuild&)> loosen;
  const char* why;  // the end of the refusal
};

TEST(UpdateKeysPosix, AKeyDirectoryOthersCanChangeRefusesEveryUpdate) {
  const auto key = [](const SignedBuild& f) {
    return JoinPath(f.KeysDir(), "a.pem");
  };
  const UnsafeCase cases[] = {
      {"directory writable by others",
       [](const SignedBuild& f) { ::chmod(f.KeysDir().c_str(), 0757); },
       ": writable by group or others (mode 0757)"},
      {"directory writable by the group",
       [](const SignedBuild& f) { ::chmod(f.KeysDir().c_str(), 0775); },
       ": writable by group or others (mode 0775)"},
      {"sticky directory writable by all",
       [](const SignedBuild& f) { ::chmod(f.KeysDir().c_str(), 01777); },
       ": writable by group or others (mode 1777)"},
      {"key writable by others",
       [&](const SignedBuild& f) { ::chmod(key(f).c_str(), 0646); },
       ": writable by group or others (mode 0646)"},
      {"base directory writable by others",
       [](const SignedBuild& f) { ::chmod(f.base_dir().c_str(), 0777); },
       ": writable by group or others (mode 0777)"},
      {"key is a symbolic link",
       [&](const SignedBuild& f) {
         // The key moves out of KeysDir() and a link takes its old name. The bytes and the mode
         // stay the same, so only the link itself can cause the refusal.
         const std::string elsewhere = f.base_dir() + "/a.pem";
         // A failed ASSERT here leaves only the lambda; the test body goes on to its own checks.
         ASSERT_EQ(::rename(key(f).c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), key(f).c_str()), 0);
       },
       ": a symbolic link"},
      {"directory is a symbolic link",
       [](const SignedBuild& f) {
         const std::string elsewhere = f.base_dir() + "/keys";
         ASSERT_EQ(::rename(f.KeysDir().c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), f.KeysDir().c_str()), 0);
       },
       ": a symbolic link"},
  };
  for (const UnsafeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the links and modes of one case from reaching the next.
    SignedBuild fixture;
    fixture.InstallKey("a");
    // Set explicitly, so that the umask has no say in the accepted starting modes.
    ASSERT_EQ(::chmod(fixture.KeysDir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(key(fixture).c_str(), 0644), 0);
    fixture.StageBuild(SignedBuild::Fixture("build.a.sig"));
    ASSERT_FALSE(CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath()));

    c.loosen(fixture);
    Error err = CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath());
    ASSERT_TRUE(err);
    // The path between this start and c.why differs from case to case and is not compared.
    EXPECT_TRUE(err.message().starts_with("unsafe key directory: "))
        << err.message();
    EXPECT_TRUE(err.message().ends_with(c.why)) << err.message();
    ::chmod(fixture.base_dir().c_str(), 0755);
  }
}

TEST(UpdateKeysPosix, AKeyOfAnotherUserRefusesEveryUpdate) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  SignedBuild fixture;
  fixture.InstallKey("a");
  fixture.StageBuild(SignedBuild::Fixture("build.a.sig"));
  const std::string key = JoinPath(fixture.KeysDir(), "a.pem");
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  Error err = CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath());
  // The full text also pins which path is blamed: the key file, not its directory.
  EXPECT_EQ(err.message(),
            "unsafe key directory: " + key + ": owned by uid 65534");
}

}  // namespace
}  // namespace zorvane
