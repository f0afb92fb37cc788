#ifndef ZORVANE_PLATFORM_WIN_PIPE_HOLDER_H_
#define ZORVANE_PLATFORM_WIN_PIPE_HOLDER_H_

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvane {

// The process that serves a pipe, as far as the system lets us read it.
struct PipeHolder {
  DWORD pid = 0;
  std::string image;          // its executable's full path; "" when unread
  std::string account;        // DOMAIN\user, else the SID; "" when unread
  bool local_system = false;  // it runs as LocalSystem
  bool same_account = false;  // it runs as this process's account
};

// Finds who serves the pipe at `path` (\\.\pipe\NAME): connects as a client
// for identification only (waiting up to a second, twice, while every
// instance is busy), asks for the server's process id, drops the connection
// at once, then reads the image and the account of that process. A holder
// that serves the pipe sees a client come and go. nullopt when there is no
// holder to read: the pipe is gone, stays busy, refuses the connection, or
// the system does not name its server.
std::optional<PipeHolder> FindPipeHolder(const std::wstring& path);

// Whether a holder may be a Core, which the pipe's name is then left to: its
// executable is named zorvane-core.exe (in any case) and it runs as
// LocalSystem or as this process's account.
bool IsCoreHolder(std::string_view image_path, bool local_system,
                  bool same_account);

// "open \\.\pipe\NAME: held by PID=<pid> (<image>, <account>), not a Core",
// kPipeSquatted with `code`, "unknown" for what could not be read.
Error PipeSquattedError(const std::string& display_name,
                        const PipeHolder& holder, DWORD code);

// For a claim of the pipe's name that failed with kPipeInUse (`in_use`):
// kPipeSquatted when the holder of `display_name` is found and is not a Core;
// otherwise `in_use` unchanged, since a holder that cannot be found may be
// a Core.
Error CheckPipeHolder(const std::string& display_name, Error in_use);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_PIPE_HOLDER_H_
