/*
 * Checks that an update stops being accepted once everyone may change the key directory or the key
 * file in it. Each round sees a staged build pass, adds an entry to one path's DACL, and expects
 * the same check to name that path.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "core/update_trust.h"
#include "platform/win/win_util.h"
#include "tests/support/signed_build.h"

namespace zorvane {
namespace {

// Adds to the DACL of `path` an entry that lets everyone (S-1-1-0) change
// it. Wine keeps no DACL of its own but maps this one to the file's mode,
// and back.
void LetEveryoneModify(const std::string& path) {
  const std::wstring wide = Widen(path);
  // Points into the descriptor's memory, so the descriptor must outlive the merge below.
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &old_dacl, nullptr, &descriptor),
            DWORD{ERROR_SUCCESS});
  PSID everyone = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-1-0", &everyone));
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = FILE_GENERIC_WRITE | DELETE;
  // Merges with the entries already there instead of replacing them.
  access.grfAccessMode = GRANT_ACCESS;
  // On a directory the entry covers only the directory itself, not a.pem inside it.
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL new_dacl = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &access, old_dacl, &new_dacl),
            DWORD{ERROR_SUCCESS});
  const DWORD set = ::SetNamedSecurityInfoW(
      const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION, nullptr, nullptr, new_dacl, nullptr);
  ::LocalFree(new_dacl);
  ::LocalFree(everyone);
  ::LocalFree(descriptor);
  // Asserted after the frees, because a failing ASSERT returns at once.
  ASSERT_EQ(set, DWORD{ERROR_SUCCESS});
}

TEST(UpdateKeysWin, AKeyDirectoryEveryoneCanChangeRefusesEveryUpdate) {
  for (bool loosen_key : {false, true}) {
    SCOPED_TRACE(loosen_key ? "key file" : "key directory");
    SignedBuild fixture;
    fixture.InstallKey("a");
    fixture.StageBuild(SignedBuild::Fixture("build.a.sig"));
    // Baseline: without it, a later refusal could have another cause than the DACL.
    ASSERT_FALSE(CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath()));

    const std::string loosened =
        loosen_key ? JoinPath(fixture.KeysDir(), "a.pem") : fixture.KeysDir();
    LetEveryoneModify(loosened);
    Error err = CheckUpdateSignature(fixture.base_dir(), fixture.BuildPath());
    // The prefix says directory in both rounds; only the path tells them apart.
    EXPECT_EQ(err.message(),
              "unsafe key directory: " + loosened + ": S-1-1-0 may change it");
  }
}

}  // namespace
}  // namespace zorvane
