#ifndef ZORVANE_PLATFORM_POSIX_SCRIPT_COMMAND_H_
#define ZORVANE_PLATFORM_POSIX_SCRIPT_COMMAND_H_

#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

// A program that is a script ("#!" on its first line) runs as its
// interpreter: the kernel starts the interpreter with argv holding the
// interpreter, the one optional argument of the "#!" line, the script's path
// and then the script's own arguments. These read that shape back.

// The script path in a /proc/PID/cmdline (NUL-separated argv): the first
// argument after argv[0] that is not an option, looked for among the next
// three (an interpreter's option, or env's "-S ..."). Nothing when argv has
// no such argument.
std::optional<std::string> ScriptPathFromCmdline(std::string_view cmdline);

// The interpreter a script's first line names.
struct Shebang {
  // The path after "#!": an absolute path as the kernel requires it.
  std::string interpreter;
  // For "#!/usr/bin/env [OPTION]... [VAR=VALUE]... NAME", the NAME env
  // looks up; else "".
  std::string env_program;
};

// Reads the first line of a script. Nothing when it does not start with
// "#!", names no interpreter, or the interpreter's path is not absolute.
std::optional<Shebang> ParseShebang(std::string_view first_line);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_POSIX_SCRIPT_COMMAND_H_
