/*
 * Checks that a path is no symbolic link, belongs to root or the process's effective user, and
 * cannot be written by group or others.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/file.h"
#include "platform/posix/posix_error.h"
#include "platform/write_access.h"

namespace zorvane {

Error CheckOnlyAdministratorsCanChange(const std::string& path) {
  if (Error err = CheckPathHasNoNul("stat", path)) return err;
  struct stat st;
  // lstat looks at the link itself; stat would follow it, and the next test could not succeed.
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (S_ISLNK(st.st_mode)) return Error::Msg(path + ": a symbolic link");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Error::Msg(path + ": owned by uid " + std::to_string(st.st_uid));
  }
  // Mode 0664 has the group's write bit and is refused; 0644 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    return Error::Msg(path + ": writable by group or others (mode " + mode +
                      ")");
  }
  return {};
}

}  // namespace zorvane
