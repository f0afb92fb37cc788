#ifndef ZORVANE_PLATFORM_FOLDER_SECURITY_H_
#define ZORVANE_PLATFORM_FOLDER_SECURITY_H_

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zorvane {

// The security descriptors, in SDDL with the owner and the DACL, of a folder
// and of the folders above it, nearest first.
struct FolderChainSecurity {
  std::string path;
  std::string sddl;
  std::vector<std::pair<std::string, std::string>> parents;  // path, SDDL
  // The SID of the user who reads them (the administrator who installs).
  std::string installer_sid;
};

// Reads them for `dir`. Windows only: on POSIX the base directory is judged
// by its owner and mode, not by this; there it returns an empty descriptor
// for the folder and no parents.
Result<FolderChainSecurity> ReadFolderChainSecurity(const std::string& dir);

// Gives the folder `dir` a protected ACL: LocalSystem and the
// administrators may change it and what it holds, the users may read and
// run it, and nothing set above it reaches it any more; the administrators
// become its owner. What the folder holds gets the same ACL. Windows only:
// an error elsewhere.
Error ProtectFolder(const std::string& dir);

// True when the system lets this program use paths of more than 259
// characters: on Windows when LongPathsEnabled is set (the program's manifest
// declares it long-path aware); always on POSIX.
bool SystemAllowsLongPaths();

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_FOLDER_SECURITY_H_
