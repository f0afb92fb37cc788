#ifndef ZORVANE_PLATFORM_PROCESS_TABLE_H_
#define ZORVANE_PLATFORM_PROCESS_TABLE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zorvane {

// The system's processes, by image name: what the Core needs to allow one
// Command process on the machine.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Ids of every running process started from an executable named
  // `image_name` ("zorvane-command.exe" on Windows, "zorvane-command" on
  // Linux), whoever started it, in the order the system lists them. A
  // process keeps its image name when its file is renamed afterwards, and a
  // title or thread name it gives itself changes nothing (on Linux see
  // platform/posix/procfs_process_table.h). An error when the listing cannot
  // be made: never an empty list in its place.
  virtual Result<std::vector<int64_t>> ListByImage(
      const std::string& image_name) = 0;

  // Ends the process `pid` and every process it started, once a handle on
  // it shows that it still is a process of `image_name` (as ListByImage
  // would list it): an id listed a moment ago may since have passed to
  // another process, which is left alone, with a kNotFound error. Windows:
  // the process's handle, and the handles of its descendants as Toolhelp
  // lists them, each started after its parent; Linux: a pidfd, and SIGKILL
  // to the group it leads. On Linux a process that has ended already has
  // its group ended, which holds what it started while any of it lives.
  virtual Error KillTree(int64_t pid, const std::string& image_name) = 0;

  // Ends every process of the image name with its tree: the listing above,
  // then KillTree for each. A process that has ended meanwhile is no error.
  virtual Error KillAllByImage(const std::string& image_name);
};

// The real table: Toolhelp and process handles on Windows, /proc and pidfds
// on Linux. It runs no tool.
std::unique_ptr<ProcessTable> NewSystemProcessTable();

// How long RunTool waits for a tool by default. The tools answer in well
// under a second; one that hangs must not hold the Core with it.
inline constexpr std::chrono::milliseconds kToolTimeLimit =
    std::chrono::seconds(60);

// Runs an external tool found through the executable search path (PATH,
// and PATHEXT on Windows), with an argument list and never through a shell,
// and waits for it at most `limit`. `out` receives its standard output.
// An error when it cannot be started, "exit status N" when it ends with a
// non-zero status, and kTimedOut ("TOOL did not finish within N ms") when it
// runs past the limit: it is then killed and reaped.
Error RunTool(const std::string& tool, const std::vector<std::string>& args,
              std::string* out = nullptr,
              std::chrono::milliseconds limit = kToolTimeLimit);

// The full path of `tool` as the search path finds it; kNotFound otherwise.
Result<std::string> FindInPath(const std::string& tool);

// The environment variable that names another directory to take the
// system's own tools from: for tests, whose stand-ins must not be the
// machine's. Only whoever sets the Core's environment can set it.
inline constexpr char kSystemToolsDirEnv[] = "ZORVANE_SYSTEM_TOOLS_DIR";

// The full path of one of the system's own tools ("sc", "systemctl"),
// never searched for on PATH, where a directory a user can write may come
// first: the system directory on Windows (GetSystemDirectoryW), /usr/bin
// and then /bin on Linux, or the absolute directory kSystemToolsDirEnv
// names. kNotFound when the tool is not there.
Result<std::string> SystemToolPath(const std::string& tool);

// RunTool for the system tool `tool`, by its SystemToolPath.
Error RunSystemTool(const std::string& tool,
                    const std::vector<std::string>& args,
                    std::string* out = nullptr,
                    std::chrono::milliseconds limit = kToolTimeLimit);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_PROCESS_TABLE_H_
