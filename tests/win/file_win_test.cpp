// Replacing and deleting files that other programs hold open: backup agents,
// indexers and virus scanners open files the Core renames and deletes, with
// or without delete sharing, and let go of them a little later.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/win/win_util.h"
#include "tests/support/held_file_win.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::AnyOf;
using ::testing::AnyOfArray;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Eq;
using ::testing::StartsWith;

constexpr DWORD kSharesDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kSharesNoDelete = FILE_SHARE_READ;
// Well within the retry budget of about three seconds.
constexpr std::chrono::milliseconds kHoldFor(1000);

TEST(RenameReplaceWinTest, WaitsForAProgramHoldingEitherFileToLetGo) {
  struct Case {
    const char* name;
    const char* held;
    DWORD share;
  };
  const Case cases[] = {
      {"destination, delete shared", "b", kSharesDelete},
      {"destination, delete not shared", "b", kSharesNoDelete},
      {"source, delete not shared", "a", kSharesNoDelete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.WriteFile("a", "new");
    dir.WriteFile("b", "old");
    HeldFile holder(dir.Path(c.held), c.share);
    // Without delete sharing no rename can have happened while it held on.
    holder.ReleaseAfter(kHoldFor, [&] {
      if (c.share == kSharesNoDelete) {
        EXPECT_EQ(dir.ReadFile("b"), "old");
        EXPECT_EQ(dir.ReadFile("a"), "new");
      }
    });

    Error err = RenameReplace(dir.Path("a"), dir.Path("b"));

    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(dir.ReadFile("b"), "new");
    EXPECT_FALSE(dir.Exists("a"));
  }
}

TEST(RenameReplaceWinTest, GivesUpOnAHolderThatDoesNotLetGo) {
  ScratchDir dir;
  dir.WriteFile("a", "new");
  dir.WriteFile("b", "old");
  HeldFile holder(dir.Path("b"), kSharesNoDelete);

  Error err = RenameReplace(dir.Path("a"), dir.Path("b"));

  ASSERT_TRUE(err);
  EXPECT_THAT(err.system_code(),
              AnyOf(ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION));
  EXPECT_THAT(err.message(),
              StartsWith("rename " + dir.Path("a") + " " + dir.Path("b")));
  holder.Release();
  EXPECT_EQ(dir.ReadFile("b"), "old");
  EXPECT_EQ(dir.ReadFile("a"), "new");
}

// The single attempt fails where RenameReplace would have waited and
// succeeded.
TEST(RenameReplaceWinTest, TryRenameReplaceDoesNotWait) {
  ScratchDir dir;
  dir.WriteFile("a", "new");
  dir.WriteFile("b", "old");
  HeldFile holder(dir.Path("b"), kSharesNoDelete);
  holder.ReleaseAfter(kHoldFor);

  Error err = TryRenameReplace(dir.Path("a"), dir.Path("b"));

  ASSERT_TRUE(err);
  EXPECT_THAT(err.system_code(),
              AnyOf(ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION));
  EXPECT_THAT(err.message(),
              StartsWith("rename " + dir.Path("a") + " " + dir.Path("b")));
}

TEST(RemoveFileWinTest, WaitsForAProgramHoldingTheFileToLetGo) {
  ScratchDir dir;
  dir.WriteFile("a", "held");
  HeldFile holder(dir.Path("a"), kSharesNoDelete);
  holder.ReleaseAfter(kHoldFor, [&] { EXPECT_TRUE(dir.Exists("a")); });

  Error err = RemoveFile(dir.Path("a"));

  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(dir.Exists("a"));
}

// The SIDs, as text, that a file's ACL lets write it, and whether that ACL
// is its own rather than inherited.
struct FileAccess {
  std::string owner;
  std::set<std::string> writers;
  std::set<std::string> readers;
  bool is_protected = false;
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string narrow = Narrow(text);
  ::LocalFree(text);
  return narrow;
}

FileAccess ReadAccess(const std::string& path) {
  FileAccess access;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = ::GetNamedSecurityInfoW(
      Widen(path).c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
      &dacl, nullptr, &descriptor);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (code != ERROR_SUCCESS) return access;
  access.owner = SidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    std::string sid = SidText(&allowed->SidStart);
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                               FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    ACCESS_MASK mask = allowed->Mask;
    ::MapGenericMask(&mask, &mapping);
    if ((mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                 DELETE)) != 0) {
      access.writers.insert(sid);
    }
    if ((mask & (FILE_READ_DATA | FILE_EXECUTE)) ==
        (FILE_READ_DATA | FILE_EXECUTE)) {
      access.readers.insert(sid);
    }
  }
  ::LocalFree(descriptor);
  return access;
}

std::string ProcessUser() {
  std::vector<BYTE> sid = TokenUserSid(::GetCurrentProcess());
  return sid.empty() ? "?" : SidText(sid.data());
}

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
// Everyone, the authenticated users, the users.
const std::string kOthers[] = {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"};

// A build someone else left writable by all becomes the Core's user's own:
// others may read and run it, and no one but the system, the administrators
// and that user may change it, whatever the directory would pass down.
TEST(FileWinTest, RestrictToOwnerLetsNoOneElseChangeTheFile) {
  const char* const kBefore[] = {
      "D:P(A;;FA;;;WD)",                   // anyone could do anything
      "D:(A;;0x1301bf;;;WD)(A;;FA;;;SY)",  // anyone could change it
  };
  const std::string user = ProcessUser();
  for (const char* before : kBefore) {
    SCOPED_TRACE(before);
    ScratchDir dir;
    dir.WriteFile("build", "x");
    const std::string path = dir.Path("build");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        Widen(before).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    ASSERT_EQ(::SetNamedSecurityInfoW(Widen(path).data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(descriptor);

    ASSERT_THAT(ReadAccess(path).writers, Contains(AnyOfArray(kOthers)));

    ASSERT_FALSE(RestrictToOwner(path));

    // Wine keeps no ACL of its own: it shows the file's mode as one. So the
    // checks are what both show: who may change the file, and that others
    // may still read and run it.
    FileAccess after = ReadAccess(path);
    EXPECT_EQ(after.owner, user);
    EXPECT_THAT(after.writers, Contains(user));
    EXPECT_THAT(after.writers,
                Each(AnyOf(Eq(kSystem), Eq(kAdministrators), Eq(user))));
    EXPECT_THAT(after.readers, Contains(AnyOfArray(kOthers)));
    EXPECT_EQ(dir.ReadFile("build"), "x");
  }
}

TEST(FileWinTest, RestrictToOwnerRefusesAllButARegularFile) {
  ScratchDir dir;
  ASSERT_TRUE(::CreateDirectoryW(Widen(dir.Path("folder")).c_str(), nullptr));
  EXPECT_EQ(RestrictToOwner(dir.Path("folder")).message(),
            "stat " + dir.Path("folder") + ": not a regular file");
  EXPECT_TRUE(RestrictToOwner(dir.Path("missing")).Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace zorvane
