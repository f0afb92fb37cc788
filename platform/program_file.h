#ifndef ZORVANE_PLATFORM_PROGRAM_FILE_H_
#define ZORVANE_PLATFORM_PROGRAM_FILE_H_

#include <string>

#include "platform/error.h"

namespace zorvane {

// Checks that `path` names a regular file that this system can start as a
// program: on POSIX one with an execute permission bit; on Windows any
// regular file (whether its content is a program shows only at its start).
// kNotFound when nothing is there; otherwise the error says what is wrong:
// "PATH: not a regular file", "PATH: not executable".
Error CheckProgramFile(const std::string& path);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_PROGRAM_FILE_H_
