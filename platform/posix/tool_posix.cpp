/*
 * Turns the name of a tool into the path of an executable file, without running it. FindInPath
 * follows PATH, while SystemToolPath ignores PATH and looks in fixed directories, or in the single
 * one that an environment variable names instead. Both return the first match in directory order.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/system.h"

namespace zorvane {
namespace {

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories carry execute bits too.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> FindInPath(const std::string& tool) {
  // A name with a slash is a path already and is not searched for.
  if (tool.find('/') != std::string::npos) {
    if (IsExecutableFile(tool)) return tool;
    return Error::Msg("exec: \"" + tool + "\": not an executable file",
                      ErrorKind::kNotFound);
  }
  if (!tool.empty()) {
    const std::string path = GetEnv("PATH");
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      // Without a colon left, substr runs to the end, so the last element needs no case of its
      // own: "/a::/b" gives "/a", an empty element and "/b".
      std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view()
                                             : rest.substr(colon + 1);
      // An empty element would name the working directory: a service must
      // not run whatever lies there, so it is skipped.
      if (dir.empty()) continue;
      std::string candidate = JoinPath(dir, tool);
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return Error::Msg(
      "exec: \"" + tool + "\": executable file not found in $PATH",
      ErrorKind::kNotFound);
}

Result<std::string> SystemToolPath(const std::string& tool) {
  std::vector<std::string> dirs;
  const std::string override_dir = GetEnv(kSystemToolsDirEnv);
  if (!override_dir.empty()) {
    // A relative directory would change its meaning with the working directory. The error kind
    // differs from kNotFound, so a caller can tell a bad setting from an absent tool.
    if (!IsAbsolutePath(override_dir)) {
      return Error::Msg(std::string(kSystemToolsDirEnv) + "=" + override_dir +
                            ": not an absolute path",
                        ErrorKind::kOther);
    }
    dirs.push_back(override_dir);
  } else {
    dirs = {"/usr/bin", "/bin"};
  }
  // A name with a slash could lead out of these directories ("../x"), so it is not tried and ends
  // in the error below.
  if (!tool.empty() && tool.find('/') == std::string::npos) {
    for (const std::string& dir : dirs) {
      std::string candidate = JoinPath(dir, tool);
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  // dirs holds one or two entries here, so front and back name them all.
  return Error::Msg("exec: \"" + tool + "\": not found in " + dirs.front() +
                        (dirs.size() > 1 ? " or " + dirs.back() : ""),
                    ErrorKind::kNotFound);
}

}  // namespace zorvane
