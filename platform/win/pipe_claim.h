#ifndef ZORVANE_PLATFORM_WIN_PIPE_CLAIM_H_
#define ZORVANE_PLATFORM_WIN_PIPE_CLAIM_H_

#include <windows.h>

#include <string>

#include "platform/error.h"

namespace zorvane {

// The error of a failed claim of the pipe's name (its first instance, made
// with FILE_FLAG_FIRST_PIPE_INSTANCE) with the system's `code`:
// "open \\.\pipe\NAME: message". A name that another process holds fails
// with ERROR_ACCESS_DENIED (or ERROR_PIPE_BUSY while that process has no
// instance free), which is kPipeInUse; any other code keeps its own kind.
Error PipeClaimError(const std::string& display_name, DWORD code);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_PIPE_CLAIM_H_
