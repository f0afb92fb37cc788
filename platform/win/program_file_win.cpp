#include <windows.h>

#include "platform/program_file.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

Result<DWORD> VolumeSerial(const std::string& path) {
  // Backup semantics opens directories too; no access is needed to read the
  // volume's serial number.
  ScopedHandle h(::CreateFileW(
      Widen(path).c_str(), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return LastWinError("open " + path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return LastWinError("stat " + path);
  }
  return info.dwVolumeSerialNumber;
}

}  // namespace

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

Result<bool> OnSameVolume(const std::string& path, const std::string& dir) {
  Result<DWORD> a = VolumeSerial(path);
  if (!a.ok()) return a.error();
  Result<DWORD> b = VolumeSerial(dir);
  if (!b.ok()) return b.error();
  return *a == *b;
}

}  // namespace zorvane
