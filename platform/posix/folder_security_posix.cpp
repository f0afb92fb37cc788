/*
 * On POSIX a folder chain comes back with only its path set, without touching the disk, and
 * protecting a folder always fails.
 */
#include "platform/folder_security.h"

namespace zorvane {

Result<FolderChainSecurity> ReadFolderChainSecurity(const std::string& dir) {
  FolderChainSecurity chain;
  chain.path = dir;
  return chain;
}

Error ProtectFolder(const std::string& dir) {
  return Error::Msg("protect " + dir +
                    ": folder ACLs are set on Windows only; give the folder "
                    "to root with mode 0755 instead");
}

bool SystemAllowsLongPaths() { return true; }

}  // namespace zorvane
