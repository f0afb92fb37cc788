// The base directory's security as the install reads and repairs it. Wine
// keeps no ACL (it shows the file's mode as one, the folder its user's): the
// exact protected ACL is read back where the system keeps it, and what both
// show is checked everywhere.

#include "platform/folder_security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "core/service/install_folder.h"
#include "platform/file.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(FolderSecurityWinTest, ReadsTheFolderAndEachFolderAboveIt) {
  ScratchDir dir;
  ASSERT_FALSE(MakeDirs(dir.Path("zorvane")));
  Result<FolderChainSecurity> chain =
      ReadFolderChainSecurity(dir.Path("zorvane"));
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  EXPECT_EQ(chain->path, dir.Path("zorvane"));
  EXPECT_THAT(chain->sddl, StartsWith("O:"));
  EXPECT_THAT(chain->sddl, HasSubstr("D:"));
  ASSERT_FALSE(chain->parents.empty());
  EXPECT_EQ(chain->parents.front().first, dir.path());
  // Up to the root of the volume.
  EXPECT_EQ(DirName(chain->parents.back().first), chain->parents.back().first);
  EXPECT_THAT(chain->installer_sid, StartsWith("S-1-5-"));

  EXPECT_TRUE(ReadFolderChainSecurity(dir.Path("missing"))
                  .error()
                  .Is(ErrorKind::kNotFound));
}

TEST(FolderSecurityWinTest, AProtectedFolderPassesTheInstallsCheck) {
  ScratchDir dir;
  const std::string folder = dir.Path("zorvane");
  ASSERT_FALSE(MakeDirs(folder));
  dir.WriteFile("zorvane/zorvane-core.exe", "x");

  ASSERT_FALSE(ProtectFolder(folder));

  Result<FolderChainSecurity> chain = ReadFolderChainSecurity(folder);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  FolderWriters writers = JudgeFolderSddl(chain->sddl, chain->installer_sid);
  EXPECT_THAT(writers.others, IsEmpty()) << chain->sddl;
  if (writers.is_protected) {
    // Where the system keeps ACLs: exactly what was set, and passed on.
    EXPECT_EQ(chain->sddl,
              "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    Result<FolderChainSecurity> file =
        ReadFolderChainSecurity(dir.Path("zorvane/zorvane-core.exe"));
    ASSERT_TRUE(file.ok());
    EXPECT_THAT(JudgeFolderSddl(file->sddl).others, IsEmpty()) << file->sddl;
  }
  EXPECT_EQ(dir.ReadFile("zorvane/zorvane-core.exe"), "x");
}

TEST(FolderSecurityWinTest, LongPathsFollowTheSystemsSetting) {
  DWORD value = 0;
  DWORD size = sizeof value;
  bool enabled =
      ::RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SYSTEM\\CurrentControlSet\\Control\\FileSystem",
                     L"LongPathsEnabled", RRF_RT_REG_DWORD, nullptr, &value,
                     &size) == ERROR_SUCCESS &&
      value != 0;
  EXPECT_EQ(SystemAllowsLongPaths(), enabled);
}

}  // namespace
}  // namespace zorvane
