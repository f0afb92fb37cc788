// The install's judgement of the base directory: who could change what the
// service runs as LocalSystem, read from the folder's security descriptor in
// SDDL as Windows writes it, and whether its files' names fit the system.

#include "core/service/install_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// NT SERVICE\TrustedInstaller.
#define ZV_TI "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"

// One security descriptor in SDDL and the verdict expected of it. Both tables below are built from
// it, but the parents' table compares `others` alone, because JudgeParentSddl returns just that
// list. The false that ends its rows is a filler, even where the DACL carries the P flag.
struct FolderCase {
  const char* name;
  const char* sddl;
  // Spelled as the descriptor spells them, alias or SID, each once and in the order found, since
  // ElementsAreArray compares order too. Where there is no DACL to read names from, WD (everyone)
  // is expected.
  std::vector<std::string> others;
  // True where the DACL's flags hold P, as in D:P or D:PAI; D:AI alone is inherited and gives
  // false. It is independent of `others`: a folder can be protected and still be owned by a user.
  bool is_protected;
};

// SYSTEM, the Administrators, TrustedInstaller and the inherit-only CREATOR OWNER entry are not
// reported. For the rest the rights decide: 0x1200a9 is read and execute and passes, while
// 0x1301bf adds writing and deleting and does not. In the first row AU holds two entries that
// count, yet is listed once.
TEST(JudgeFolderSddlTest, FindsEveryoneElseWhoCouldChangeTheFolder) {
  // OI and CI pass an entry on to files and subfolders, and IO keeps it from applying to the
  // folder itself. An inherit-only write still counts here, since it reaches the files inside; the
  // parents' table expects the opposite.
  const FolderCase cases[] = {
      {"made under D:\\, inheriting Authenticated Users: Modify",
       "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)"
       "(A;OICIIOID;SDGXGWGR;;;AU)(A;OICIID;0x1200a9;;;BU)",
       {"AU"},
       false},
      {"made under Program Files",
       "O:BAD:AI(A;OICIID;FA;;;" ZV_TI ")(A;OICIIOID;GA;;;" ZV_TI
       ")(A;OICIID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;OICIID;FA;;;BA)"
       "(A;OICIIOID;GA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)"
       "(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;AC)(A;OICIIOID;GXGR;;;AC)",
       {},
       false},
      {"the repair's own ACL",
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
       {},
       true},
      {"the same, by full SIDs",
       "O:S-1-5-32-544D:PAI(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)",
       {},
       true},
      {"owned by a user, who may change its ACL",
       "O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       {"S-1-5-21-1-2-3-1001"},
       true},
      {"write passed down to the files only",
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FW;;;BU)",
       {"BU"},
       true},
      {"a right to add files, as hex",
       "O:SYD:P(A;;FA;;;SY)(A;;0x2;;;AU)(A;;0x1200A9;;;WD)",
       {"AU"},
       true},
      {"each right that hands over the folder",
       "O:BAD:P(A;;WD;;;WD)(A;;WO;;;AN)(A;;SD;;;IU)(A;;DT;;;NS)(A;;GA;;;LS)"
       "(A;;GW;;;S-1-5-32-547)(A;;FR;;;BG)(A;;GRGX;;;AU)",
       {"WD", "AN", "IU", "NS", "LS", "S-1-5-32-547"},
       true},
      {"a deny does not undo an allow",
       "O:BAD:P(D;OICI;FA;;;BU)(A;OICI;FA;;;BU)(A;OICI;FA;;;BU)",
       {"BU"},
       true},
      {"a conditional ACE, its condition in parentheses",
       "O:BAD:P(A;;FA;;;SY)(XA;;FA;;;AU;(@User.Title == \"PM\"))",
       {"AU"},
       true},
      {"a right not known here counts as any right",
       "O:BAD:P(A;;FA;;;SY)(A;;ZZ;;;AU)(A;;0xZZ;;;BU)",
       {"AU", "BU"},
       true},
      {"a null DACL lets everyone in",
       "O:BAD:NO_ACCESS_CONTROL",
       {"WD"},
       false},
      {"no DACL at all", "O:BA", {"WD"}, false},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    FolderWriters writers = JudgeFolderSddl(c.sddl);
    EXPECT_THAT(writers.others, ElementsAreArray(c.others));
    EXPECT_EQ(writers.is_protected, c.is_protected);
  }
}

// The administrator who installs can do all the service can: a folder of
// theirs is no risk. Anyone else's is.
TEST(JudgeFolderSddlTest, TrustsTheAdministratorWhoInstalls) {
  // The account is found in two ways, as owner and through a full-control entry, so excusing it
  // has to cover both. WD may just read and plays no part.
  constexpr char kMadeByAlice[] =
      "O:S-1-5-21-7-8-9-1001D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-7-8-9-1001)"
      "(A;OICI;0x1200a9;;;WD)";
  // The SID is passed in lower case on purpose: it has to match the descriptor's without regard to
  // case.
  EXPECT_THAT(JudgeFolderSddl(kMadeByAlice, "s-1-5-21-7-8-9-1001").others,
              IsEmpty());
  // One digit off is another account, so the owner is reported, and once although two places name
  // it.
  EXPECT_THAT(JudgeFolderSddl(kMadeByAlice, "S-1-5-21-7-8-9-1002").others,
              ElementsAreArray({"S-1-5-21-7-8-9-1001"}));
  // The judge of parents takes the same exception. The owner is BA, so the entry alone is at
  // stake.
  EXPECT_THAT(JudgeParentSddl("O:BAD:(A;;FA;;;S-1-5-21-7-8-9-1001)",
                              "S-1-5-21-7-8-9-1001"),
              IsEmpty());
}

// What counts in a parent is the power to remove or rename a child: DT (delete child), full
// control, or owning the parent and so its ACL. LC, which on a folder is the right to add
// subfolders, does not count, nor does an inherit-only entry, which gives no right over the parent
// itself.
TEST(JudgeParentSddlTest, FindsWhoCouldMoveTheFolderAway) {
  const FolderCase cases[] = {
      {"a drive's root: users may add folders, not remove others'",
       "O:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;SDGXGWGR;;;AU)"
       "(A;;LC;;;AU)(A;OICI;0x1200a9;;;BU)",
       {},
       false},
      {"Program Files",
       "O:" ZV_TI "D:PAI(A;;FA;;;" ZV_TI ")(A;;0x1301bf;;;SY)"
       "(A;;0x1301bf;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)",
       {},
       false},
      {"users with full control", "O:BAD:(A;OICI;FA;;;BU)", {"BU"}, false},
      {"everyone may delete children", "O:BAD:(A;;DT;;;WD)", {"WD"}, false},
      {"full control passed down only", "O:BAD:(A;OICIIO;FA;;;AU)", {}, false},
      {"a null DACL", "O:BAD:NO_ACCESS_CONTROL", {"WD"}, false},
      {"a user's own folder: its owner may change its ACL",
       "O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       {"S-1-5-21-1-2-3-1001"},
       false},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(JudgeParentSddl(c.sddl), ElementsAreArray(c.others));
  }
}

constexpr char kProtected[] =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr char kUnderDrive[] =
    "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)";
// AU may add folders here but not remove those of others, so this root by itself is no ground for
// refusal.
constexpr char kDriveRoot[] =
    "O:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;LC;;;AU)";

TEST(CheckInstallFolderTest, RefusesAFolderOthersCouldChangeAndSaysWhy) {
  FolderChainSecurity chain;
  chain.path = "D:\\zorvane";
  chain.sddl = kUnderDrive;
  // Parents are listed from the nearest up to the drive's root, each with its own descriptor.
  chain.parents = {{"D:\\", kDriveRoot}};
  Error err = CheckInstallFolder(chain);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "the folder D:\\zorvane can be changed by others than SYSTEM and "
            "the Administrators (AU), who could then replace what the service "
            "runs as LocalSystem: install into a folder only they can change "
            "(such as one under Program Files), or run -m install "
            "-protect-folder to give this folder an ACL of its own that only "
            "they can change");

  // Nothing but the folder's own descriptor changes, so the refusal above came from that and not
  // from the drive's root.
  chain.sddl = kProtected;
  EXPECT_FALSE(CheckInstallFolder(chain));

  // Protected, but in a folder whose users may move it away.
  chain.path = "D:\\shared\\zorvane";
  // chain.sddl is still kProtected, which leaves the full control of BU over the parent as the one
  // reason to refuse. The message offers no -protect-folder, as an ACL on the folder cannot take
  // away a right held on its parent.
  chain.parents = {{"D:\\shared", "O:BAD:(A;OICI;FA;;;BU)(A;;FA;;;SY)"},
                   {"D:\\", kDriveRoot}};
  err = CheckInstallFolder(chain);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "the folder D:\\shared lets others than SYSTEM and the "
            "Administrators (BU) rename or delete D:\\shared\\zorvane and put "
            "a folder of their own in its place: install into a folder only "
            "they can change (such as one under Program Files)");
}

TEST(CheckBaseDirPathLengthTest, RefusesAFolderWhoseFileNamesWouldBeTooLong) {
  // 194 characters leave room for a 64-character name, a separator and the
  // NUL within 260.
  const std::string fits = "C:\\" + std::string(191, 'a');
  ASSERT_EQ(fits.size(), 194u);
  const std::string too_long = fits + "b";
  struct Case {
    std::string dir;
    bool long_paths;
    bool refused;
  };
  // The limit holds only while long paths are off: the last row has 395 characters and passes.
  const Case cases[] = {
      {fits, false, false},
      {too_long, false, true},
      {too_long + std::string(200, 'c'), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.size());
    Error err = CheckBaseDirPathLength(c.dir, c.long_paths);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.message();
  }
  // One character more is already too many: 195 + 1 for the separator + 64 for the name makes 260,
  // and 259 is the most that leaves room for the NUL.
  EXPECT_EQ(CheckBaseDirPathLength(too_long, false).message(),
            "the folder " + too_long +
                " is 195 characters long: the names of the files the Core "
                "makes there could pass 259 characters, which this system "
                "does not allow while LongPathsEnabled is off; use a folder "
                "of at most 194 characters, or turn LongPathsEnabled on");
}

}  // namespace
}  // namespace zorvane
