/*
 * Rejects a path whose attributes cannot be read or that names a directory or device; the file's
 * content and extension are not examined.
 */
#include <windows.h>

#include "platform/program_file.h"
#include "platform/win/win_util.h"

namespace zorvane {

Error CheckProgramFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard,
                              &data)) {
    return LastWinError("stat " + path);
  }
  if (data.dwFileAttributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return Error::Msg(path + ": not a regular file");
  }
  return {};
}

}  // namespace zorvane
