#ifndef ZORVANE_CORE_SERVICE_INSTALL_FOLDER_H_
#define ZORVANE_CORE_SERVICE_INSTALL_FOLDER_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/folder_security.h"

namespace zorvane {

// Who, besides the system and the administrators, could change what the
// service runs from a folder, judged from security descriptors in SDDL
// (as ConvertSecurityDescriptorToStringSecurityDescriptor writes them).
struct FolderWriters {
  // The SIDs as the SDDL names them ("AU", "BU", "S-1-5-21-...-1001"), in
  // the order first seen, each once; empty when only trusted ones may write.
  std::vector<std::string> others;
  // The folder's DACL is its own (protected): changes made above it later
  // cannot reach it.
  bool is_protected = false;
};

// The folder's own descriptor: its owner (who may always change its ACL)
// and every allowing ACE whose rights let it add, change, delete or rename
// files, or change the ACL or the owner, whether it applies to the folder or
// is passed down to the files in it (what the Core creates there inherits
// it). Trusted: LocalSystem, the administrators, TrustedInstaller, CREATOR
// OWNER (the Core, as LocalSystem, creates the files) and `installer`, the
// SID of the administrator who installs (empty: none), who can do all the
// service can anyway. A missing or null DACL lets everyone ("WD") write.
// Deny ACEs are not counted against a writer: a refusal is never undone by
// them.
FolderWriters JudgeFolderSddl(std::string_view sddl,
                              std::string_view installer = {});

// A folder above the install folder: the SIDs other than the trusted ones
// that may delete or rename what is in it (DELETE_CHILD, or full control, on
// the folder itself, or its ownership), and so put another folder in the
// install folder's place.
std::vector<std::string> JudgeParentSddl(std::string_view sddl,
                                         std::string_view installer = {});

// The verdict at install: nothing, or an error naming the folder and who
// could change it, with the repair to ask for.
Error CheckInstallFolder(const FolderChainSecurity& chain);

// The longest file name the Core makes in its base directory (a rotated,
// compressed log backup while it is written), with room to spare.
inline constexpr size_t kLongestCoreFileName = 64;

// Where the system does not allow long paths (LongPathsEnabled off), a base
// directory whose files' full names could pass 259 characters (MAX_PATH with
// its NUL) is refused: a file the Core makes there could not be opened.
Error CheckBaseDirPathLength(std::string_view base_dir,
                             bool long_paths_enabled);

}  // namespace zorvane

#endif  // ZORVANE_CORE_SERVICE_INSTALL_FOLDER_H_
