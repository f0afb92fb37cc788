/*
 * Tests that a path, with links followed, leads to a regular executable file.
 */
#include <sys/stat.h>

#include "platform/posix/posix_error.h"
#include "platform/program_file.h"

namespace zorvane {

Error CheckProgramFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::Msg(path + ": not a regular file");
  // One execute bit of any class is enough: 0710 passes, 0640 fails.
  if ((st.st_mode & 0111) == 0) return Error::Msg(path + ": not executable");
  return {};
}

}  // namespace zorvane
