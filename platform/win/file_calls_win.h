#ifndef ZORVANE_PLATFORM_WIN_FILE_CALLS_WIN_H_
#define ZORVANE_PLATFORM_WIN_FILE_CALLS_WIN_H_

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"

namespace zorvane {

// How long RenameReplace and RemoveFile keep trying while another program
// holds a file: virus scanners and backup agents hold a new executable for
// many seconds. The pauses between attempts grow from the first to the
// longest.
inline constexpr std::chrono::milliseconds kBusyRetryBudget(30000);
inline constexpr std::chrono::milliseconds kFirstBusyPause(10);
inline constexpr std::chrono::milliseconds kLongestBusyPause(1000);

// The system calls behind RenameReplace and RemoveFile, and the clock their
// retries wait on. RealFileCalls() is what the program uses; tests replace
// single calls to force a branch the system they run on never takes (Wine
// refuses the POSIX-semantics rename, so only the classic move runs there).
// Each call returns a Win32 error code, ERROR_SUCCESS when it succeeded.
struct FileCalls {
  // SetFileInformationByHandle(FileRenameInfoEx) with POSIX semantics.
  std::function<DWORD(const std::wstring& from, const std::wstring& to)>
      posix_rename;
  // MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
  std::function<DWORD(const std::wstring& from, const std::wstring& to)>
      move_file;
  // FlushFileBuffers on the directory `dir`, which writes its entries (a
  // rename just made in it) to the disk.
  std::function<DWORD(const std::wstring& dir)> flush_directory;
  Clock* clock = nullptr;
};

FileCalls RealFileCalls();

// RenameReplace and RemoveFile (platform/file.h) through `calls`.
Error RenameReplaceWith(const FileCalls& calls, const std::string& from,
                        const std::string& to, RenameDurability durability);
Error RemoveFileWith(const FileCalls& calls, const std::string& path);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_FILE_CALLS_WIN_H_
