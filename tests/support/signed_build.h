#ifndef ZORVANE_TESTS_SUPPORT_SIGNED_BUILD_H_
#define ZORVANE_TESTS_SUPPORT_SIGNED_BUILD_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/update_trust.h"
#include "platform/file.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {

// A base directory with update keys and a staged build, made of the files
// tests/signing_fixtures.cmake signed with openssl at build time: the key
// pairs "a", "b" and "other" (NAME.pem, the public key), "ed25519" and
// "p384" (public keys the Core does not take), the file "build" and its
// signatures "build.NAME.sig".
class SignedBuild {
 public:
  static std::string Fixture(std::string_view name) {
    Result<std::string> bytes =
        ReadWholeFile(JoinPath(ZV_SIGNING_FIXTURES_DIR, name));
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    return bytes.ok() ? *bytes : std::string();
  }

  const std::string& base_dir() const { return base_.path(); }
  std::string KeysDir() const {
    return base_.Path(std::string(kUpdateKeysDirName));
  }
  std::string BuildPath() const { return base_.Path("zorvane-command.new"); }
  std::string SignaturePath() const {
    return BuildPath() + std::string(kSignatureSuffix);
  }

  void MakeKeysDir() const { ASSERT_FALSE(MakeDirs(KeysDir())) << KeysDir(); }
  // Installs the public key NAME.pem, under its own name.
  void InstallKey(std::string_view name) const {
    MakeKeysDir();
    WriteFile(JoinPath(KeysDir(), std::string(name) + ".pem"),
              Fixture(std::string(name) + ".pem"));
  }
  // Stages the vendor's build, and `signature` beside it when not empty.
  void StageBuild(std::string_view signature) const {
    WriteFile(BuildPath(), Fixture("build"));
    if (!signature.empty()) WriteFile(SignaturePath(), signature);
  }

  static void WriteFile(const std::string& path, std::string_view content) {
    Result<File> file = File::Open(path, File::Mode::kCreateTruncate);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_FALSE(file->Write(content));
    ASSERT_FALSE(file->Close());
  }

 private:
  ScratchDir base_;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_SIGNED_BUILD_H_
