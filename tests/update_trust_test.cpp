/*
 * Exercises the three decisions that let an update through: whether a staged build's signature
 * verifies with an installed key, whether a candidate version is lower than the running one, and
 * whether an account that is not trusted could change the key directory. Tests that need files lay
 * them out with a SignedBuild, keys and staged build first, and then call CheckUpdateSignature on
 * the result. The signature primitives, the version rule and the directory rule are called
 * directly with values. Refusals are matched by their text, so the wording of the messages is part
 * of what is pinned here.
 */
#include "core/update_trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "platform/signature_codec.h"
#include "platform/write_access.h"
#include "tests/support/signed_build.h"

namespace zorvane {
namespace {

// One staged build, checked against the installed keys.
struct SignatureCase {
  // Becomes the last part of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name = "";
  std::vector<const char*> keys = {};  // installed public keys
  // Kept apart from keys because an absent directory and an empty one give opposite results: with
  // no directory an unsigned build passes, with an empty one even a signed build is refused.
  bool keys_dir = true;                // update-keys exists (maybe empty)
  // The signature file's bytes: a fixture name, or "" for none.
  std::string signature = {};
  // The signature stays well-formed, so the refusal must come from verification ("no key matches:
  // ") and not from parsing ("bad signature: ").
  bool change_build = false;  // the build changes after it was signed
  // "" when the build must pass; otherwise the refusal's beginning.
  const char* refusal = "";
  // A bare file name such as "b.pem"; the test joins it to the key directory before comparing. It
  // stays "" when no key verified the build.
  const char* signer = "";  // the key file that verified it
};

// Sig("b") reads the fixture "build.b.sig", a signature over the fixture "build". The key's name
// picks the signature only; which keys are installed is set separately, and that is how a case
// gets a mismatch.
std::string Sig(const char* key) {
  return SignedBuild::Fixture(std::string("build.") + key + ".sig");
}

// The refusal prefixes separate the stages. Bytes that do not parse, such as by_a cut by 5 bytes
// or followed by a newline, give "bad signature: "; a well-formed signature that no installed key
// verifies gives "no key matches: ". The rotation cases install two keys and show that either one
// is enough, whichever position it has.
std::vector<SignatureCase> SignatureCases() {
  const std::string by_a = Sig("a");
  return {
      {.name = "ValidByTheOnlyKey",
       .keys = {"a"},
       .signature = by_a,
       .signer = "a.pem"},
      {.name = "Unsigned", .keys = {"a"}, .refusal = "no signature: "},
      {.name = "EmptySignatureFile",
       .keys = {"a"},
       .signature = std::string("\0", 0),
       .refusal = "no signature: "},
      {.name = "AnotherKey",
       .keys = {"a"},
       .signature = Sig("other"),
       .refusal = "no key matches: "},
      {.name = "TruncatedSignature",
       .keys = {"a"},
       .signature = by_a.substr(0, by_a.size() - 5),
       .refusal = "bad signature: "},
      {.name = "DerGarbage",
       .keys = {"a"},
       .signature = "\x30\x06\x02\x01\x01\x02\x81\x01",
       .refusal = "bad signature: "},
      {.name = "TrailingBytes",
       .keys = {"a"},
       .signature = by_a + "\n",
       .refusal = "bad signature: "},
      {.name = "FileChangedAfterSigning",
       .keys = {"a"},
       .signature = by_a,
       .change_build = true,
       .refusal = "no key matches: "},
      {.name = "RotationSecondKeyValid",
       .keys = {"a", "b"},
       .signature = Sig("b"),
       .signer = "b.pem"},
      {.name = "RotationFirstKeyValid",
       .keys = {"a", "b"},
       .signature = by_a,
       .signer = "a.pem"},
      {.name = "RotationNeitherKey",
       .keys = {"a", "b"},
       .signature = Sig("other"),
       .refusal = "no key matches: "},
      {.name = "NoKeyDirectoryUnsigned", .keys = {}, .keys_dir = false},
      {.name = "EmptyKeyDirectory",
       .keys = {},
       .signature = by_a,
       .refusal = "no key: "},
      // A key the Core cannot use refuses everything, even a build another
      // key signed.
      {.name = "Ed25519KeyBesideAValidOne",
       .keys = {"a", "ed25519"},
       .signature = by_a,
       .refusal = "bad key: "},
      {.name = "P384KeyBesideAValidOne",
       .keys = {"a", "p384"},
       .signature = by_a,
       .refusal = "bad key: "},
  };
}

// Holds no state: each case builds its own SignedBuild, so no keys or files carry over from one
// case to the next.
class SignatureCheck : public testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureCheck, RefusesWithTheReasonOrPasses) {
  const SignatureCase& c = GetParam();
  SignedBuild fixture;
  // Needed for the case with a directory but no keys, where the loop below installs nothing.
  if (c.keys_dir) fixture.MakeKeysDir();
  for (const char* key : c.keys) fixture.InstallKey(key);
  fixture.StageBuild(c.signature);
  // Must follow StageBuild, since it overwrites the staged file. One appended byte is enough to
  // change the digest.
  if (c.change_build) {
    SignedBuild::WriteFile(fixture.BuildPath(),
                           SignedBuild::Fixture("build") + "!");
  }
  // Whether keys are in force depends on the directory being there, not on its content:
  // EmptyKeyDirectory expects true here.
  EXPECT_EQ(UpdateKeysInForce(fixture.base_dir()), c.keys_dir);

  std::string signer;
  Error err =
      CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath(), &signer);
  if (*c.refusal == '\0') {
    EXPECT_FALSE(err) << err.message();
    // The signer is reported as a full path: RotationSecondKeyValid expects the key directory
    // joined with "b.pem". NoKeyDirectoryUnsigned passes without any key, so its signer must be
    // empty.
    EXPECT_EQ(signer, *c.signer ? JoinPath(fixture.KeysDir(), c.signer) : "");
  } else {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.refusal)) << err.message();
  }
}

// ValuesIn takes the cases when the tests are registered, before a test body runs, so the
// signature fixtures must be readable by then.
INSTANTIATE_TEST_SUITE_P(SignedUpdates, SignatureCheck,
                         testing::ValuesIn(SignatureCases()),
                         [](const testing::TestParamInfo<SignatureCase>& info) {
                           return info.param.name;
                         });

// Pins two messages in full where the table above checks only their beginnings. Both must name the
// exact file at fault, because that text is what tells a reader which key or signature to look at.
TEST(SignatureCheckTexts, NameTheFilesAndTheReason) {
  SignedBuild fixture;
  fixture.InstallKey("a");
  fixture.InstallKey("ed25519");
  fixture.StageBuild(Sig("a"));
  Error err = CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath());
  EXPECT_EQ(err.message(),
            "bad key: " + JoinPath(fixture.KeysDir(), "ed25519.pem") +
                ": public key type: Ed25519 is not supported (use P-256)");

  // A second SignedBuild is needed because the Ed25519 key in the first one refuses every build
  // before a mismatch could be reported.
  SignedBuild other;
  other.InstallKey("a");
  other.StageBuild(Sig("other"));
  err = CheckUpdateSignature(other.base_dir(), other.BuildPath());
  EXPECT_EQ(err.message(),
            "no key matches: " + other.SignaturePath() +
                " is no signature of " + other.BuildPath() +
                " by any of the 1 update keys (signed with another key, or "
                "the file changed after signing)");
}

// The same signed build is checked twice. It passes with README.txt beside the key, so files
// without the key suffix do not count; adding only a directory named c.pem then turns the pass
// into a refusal, although a.pem still verifies the build.
TEST(SignatureCheckFiles, IgnoresOtherFilesButNotAKeyThatIsADirectory) {
  SignedBuild fixture;
  fixture.InstallKey("a");
  SignedBuild::WriteFile(JoinPath(fixture.KeysDir(), "README.txt"), "keys\n");
  fixture.StageBuild(Sig("a"));
  EXPECT_FALSE(CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath()));

  ASSERT_FALSE(MakeDirs(JoinPath(fixture.KeysDir(), "c.pem")));
  Error err = CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("bad key: ")) << err.message();
}

// Something unusable at the key directory's path must not switch checking off. Keys count as in
// force, and the check then refuses even a build with a good signature.
TEST(SignatureCheckFiles, KeysDirectoryThatIsAFileRefusesEverything) {
  SignedBuild fixture;
  SignedBuild::WriteFile(fixture.KeysDir(), "not a directory");
  fixture.StageBuild(Sig("a"));
  EXPECT_TRUE(UpdateKeysInForce(fixture.base_dir()));
  Error err = CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("unsafe key directory: "))
      << err.message();
}

// StageBuild is not called, so the signature is missing too; the error must still be about the
// build and keep the kind kNotFound.
TEST(SignatureCheckFiles, MissingBuildIsAnOpenError) {
  SignedBuild fixture;
  fixture.InstallKey("a");
  Error err = CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound)) << err.message();
  EXPECT_TRUE(err.message().starts_with("open " + fixture.BuildPath()))
      << err.message();
}

// Computes the digest that the "build.*.sig" fixtures were made over. It uses EXPECT because
// ASSERT needs a function returning void; on failure it hands back a value-initialized digest and
// the test is already marked as failed.
Sha256::Digest DigestOfBuild() {
  Result<std::unique_ptr<Sha256>> hash = Sha256::New();
  EXPECT_TRUE(hash.ok());
  if (!hash.ok()) return {};
  EXPECT_FALSE((*hash)->Update(SignedBuild::Fixture("build")));
  Result<Sha256::Digest> digest = (*hash)->Finish();
  EXPECT_TRUE(digest.ok());
  return digest.ok() ? *digest : Sha256::Digest{};
}

// The system's provider, through the platform seam: openssl's signature
// verifies, any other digest does not.
TEST(EcdsaP256Verify, TakesOpensslSignaturesOnlyForTheirDigest) {
  // The key is decoded from PEM and the signature from DER first, since VerifyEcdsaP256 takes the
  // decoded forms.
  Result<std::string> key = DecodePemPublicKey(SignedBuild::Fixture("a.pem"));
  ASSERT_TRUE(key.ok()) << key.error().message();
  Result<EcdsaP256Signature> signature = ParseEcdsaSignatureDer(Sig("a"));
  ASSERT_TRUE(signature.ok()) << signature.error().message();
  const Sha256::Digest digest = DigestOfBuild();

  Result<bool> valid = VerifyEcdsaP256(*key, digest, *signature);
  ASSERT_TRUE(valid.ok()) << valid.error().message();
  EXPECT_TRUE(*valid);

  // Flips one bit in the last of the digest's 32 bytes. The call must still succeed and yield
  // false: a mismatch is an answer, while an error means the check could not be made.
  Sha256::Digest other = digest;
  other[31] ^= 1;
  valid = VerifyEcdsaP256(*key, other, *signature);
  ASSERT_TRUE(valid.ok()) << valid.error().message();
  EXPECT_FALSE(*valid);

  // Exchanges the two 32-byte halves, r and s, which shows that their order matters to the
  // verifier.
  EcdsaP256Signature swapped = *signature;
  std::swap_ranges(swapped.begin(), swapped.begin() + 32, swapped.begin() + 32);
  valid = VerifyEcdsaP256(*key, digest, swapped);
  ASSERT_TRUE(valid.ok()) << valid.error().message();
  EXPECT_FALSE(*valid);
}

// libcrypto refuses such a key; CNG under Wine takes it. Either way it
// verifies nothing.
TEST(EcdsaP256Verify, PointOffTheCurveVerifiesNothing) {
  Result<std::string> key = DecodePemPublicKey(SignedBuild::Fixture("a.pem"));
  ASSERT_TRUE(key.ok());
  std::string off_curve = *key;
  off_curve.back() ^= 1;  // Y no longer fits X
  // The parser accepts this key because it does not test whether the point lies on the curve. That
  // leaves the decision to the provider, which is what this test is after.
  ASSERT_TRUE(ParseEcP256PublicKeyInfo(off_curve).ok());
  Result<EcdsaP256Signature> signature = ParseEcdsaSignatureDer(Sig("a"));
  ASSERT_TRUE(signature.ok());
  const Sha256::Digest digest = DigestOfBuild();
  Result<bool> valid = VerifyEcdsaP256(off_curve, digest, *signature);
  EXPECT_TRUE(!valid.ok() || !*valid);
}

// downgrade is true when candidate is lower than running; equal versions are not a downgrade.
struct VersionCase {
  const char* running;
  const char* candidate;
  bool downgrade;
};

// The first differing field decides: for 1.10.0 against 1.9.9 the second fields are 10 and 9, so
// the candidate is lower, though as text "10" sorts before "9". The long cases use fields too
// large for a 64-bit integer, so a comparison that converts fields to such integers would break
// them.
TEST(DowngradeRule, ComparesDottedNumbersFieldByField) {
  const VersionCase cases[] = {
      {"1.2.3", "1.2.2", true},
      {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.4", false},
      {"1.10.0", "1.9.9", true},  // numbers, not text
      {"1.9.9", "1.10.0", false},
      {"2.0", "1.99.99", true},
      {"1.2", "1.2.0", false},  // a missing field is 0
      {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},
      {"1.2", "1.2.1", false},
      {"01.2", "1.2", false},  // leading zeros do not count
      {"1.2", "1.02", false},
      {"1.3", "1.02", true},
      {"99999999999999999999.1", "99999999999999999998.9", true},
      {"99999999999999999999", "100000000000000000000", false},
      {"3", "2", true},
      // Anything else is never lower, and nothing is lower than it.
      {"1.2.3", "unknown", false},
      {"unknown", "0.1", false},
      {"1.2.3", "", false},
      {"1.2.3", "1.2.3-rc1", false},
      {"1.2.3", "v1.0", false},
      {"1.2.3", "1..2", false},
      {"1.2.3", "1.2.", false},
      {"1.2.3", ".1", false},
      {"1.2.3", " 1.0", false},
      {"1.2.3", "-1", false},
  };
  for (const VersionCase& c : cases) {
    EXPECT_EQ(IsDowngrade(c.running, c.candidate), c.downgrade)
        << c.running << " -> " << c.candidate;
  }
}

// Who may change the key directory on Windows, decided from its owner and
// its DACL.
struct AclCase {
  const char* name;
  // Reads as owner, whether a DACL is present, and its entries. Each entry is an account, allow
  // (true) or deny (false), an access mask, and whether it is inherit-only.
  ObjectSecurity security;
  // Compared with the whole result, either "owned by" and the account, or the account and "may
  // change it", or the text for a missing DACL.
  const char* untrusted;  // "" when only trusted accounts can change it
};

// Accounts are compared as SID strings. Those up to kTrustedInstaller are well-known Windows
// identities; kSelf and kOtherUser differ only in their last part, so trusting one must not extend
// to its neighbor.
constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdmins[] = "S-1-5-32-544";
constexpr char kUsers[] = "S-1-5-32-545";
constexpr char kEveryone[] = "S-1-1-0";
constexpr char kAuthenticated[] = "S-1-5-11";
constexpr char kCreatorOwner[] = "S-1-3-0";
constexpr char kOwnerRights[] = "S-1-3-4";
constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr char kSelf[] = "S-1-5-21-1-2-3-1001";
constexpr char kOtherUser[] = "S-1-5-21-1-2-3-1002";

constexpr uint32_t kFullControl = 0x001F01FF;
constexpr uint32_t kReadExecute = 0x001200A9;
// Compared with kReadExecute this adds 0x10116. The cases below show that 0x2, 0x4 and 0x10000 in
// it count as changing the directory, while 0x100 and 0x10 do not.
constexpr uint32_t kModify = 0x001301BF;

// Refusal can come from the owner, from a missing DACL, or from an allow entry that applies to the
// directory itself and gives an untrusted account a changing right. TrustedInstaller is accepted
// as well, both as owner and as writer. A null DACL and an empty one are opposites: in Windows the
// first grants everyone full access, the second grants nothing. Entries are taken in order, so in
// the last case kUsers is passed over for having read access only, and kOtherUser is named ahead
// of kEveryone.
TEST(KeyDirectoryAcl, OnlySystemAdministratorsAndSelfMayWrite) {
  // Program Files as installed, and what an administrator's folder there
  // inherits.
  const std::vector<AccessEntry> program_files = {
      {kTrustedInstaller, true, kFullControl, false},
      {kSystem, true, kFullControl, false},
      {kAdmins, true, kFullControl, false},
      {kUsers, true, kReadExecute, false},
      {kCreatorOwner, true, 0x10000000, true},
      {"S-1-15-2-1", true, kReadExecute, false},
  };
  const AclCase cases[] = {
      {"program files", {kAdmins, true, program_files}, ""},
      {"trusted installer owns it",
       {kTrustedInstaller, true, program_files},
       ""},
      {"self owns it and may write",
       {kSelf, true, {{kSelf, true, kFullControl, false}}},
       ""},
      {"another user owns it",
       {kOtherUser, true, {{kSystem, true, kFullControl, false}}},
       "owned by S-1-5-21-1-2-3-1002"},
      {"null DACL", {kAdmins, false, {}}, "no DACL: everyone may change it"},
      {"empty DACL: no one may", {kAdmins, true, {}}, ""},
      {"users may modify",
       {kAdmins,
        true,
        {{kSystem, true, kFullControl, false}, {kUsers, true, kModify, false}}},
       "S-1-5-32-545 may change it"},
      {"everyone generic write",
       {kAdmins, true, {{kEveryone, true, 0x40000000, false}}},
       "S-1-1-0 may change it"},
      {"authenticated users may add a file",
       {kAdmins, true, {{kAuthenticated, true, 0x2, false}}},
       "S-1-5-11 may change it"},
      {"users may delete a child",
       {kAdmins, true, {{kUsers, true, 0x40, false}}},
       "S-1-5-32-545 may change it"},
      {"users may write the DACL",
       {kAdmins, true, {{kUsers, true, 0x40000, false}}},
       "S-1-5-32-545 may change it"},
      {"users may take ownership",
       {kAdmins, true, {{kUsers, true, 0x80000, false}}},
       "S-1-5-32-545 may change it"},
      {"users may delete it",
       {kAdmins, true, {{kUsers, true, 0x10000, false}}},
       "S-1-5-32-545 may change it"},
      {"users may only write attributes",
       {kAdmins, true, {{kUsers, true, 0x100 | 0x10, false}}},
       ""},
      {"a denial grants nothing",
       {kAdmins, true, {{kEveryone, false, kFullControl, false}}},
       ""},
      {"inherit-only entries apply to children only",
       {kAdmins, true, {{kUsers, true, kFullControl, true}}},
       ""},
      {"owner rights stand for a trusted owner",
       {kAdmins, true, {{kOwnerRights, true, kFullControl, false}}},
       ""},
      {"creator owner on the object itself is not trusted",
       {kAdmins, true, {{kCreatorOwner, true, kFullControl, false}}},
       "S-1-3-0 may change it"},
      {"the first untrusted writer is named",
       {kAdmins,
        true,
        {{kUsers, true, kReadExecute, false},
         {kOtherUser, true, 0x4, false},
         {kEveryone, true, kFullControl, false}}},
       "S-1-5-21-1-2-3-1002 may change it"},
  };
  for (const AclCase& c : cases) {
    EXPECT_EQ(FindUntrustedWriter(c.security, kSelf), c.untrusted) << c.name;
  }
  // Without a user of its own, only the well-known accounts are trusted.
  EXPECT_EQ(FindUntrustedWriter({kSelf, true, {}}, ""),
            "owned by " + std::string(kSelf));
}

}  // namespace
}  // namespace zorvane
