// Running an external tool: the search is the platform's, the rest is not.

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_table.h"

namespace zorvane {

Error RunTool(const std::string& tool, const std::vector<std::string>& args,
              std::string* out, std::chrono::milliseconds limit) {
  Result<std::string> path = FindInPath(tool);
  if (!path.ok()) return path.error();
  ProcessSpec spec;
  spec.program = *path;
  spec.args = args;
  spec.capture_stdout = out != nullptr;
  // Contained, so that a tool that hangs is ended with whatever it started,
  // and nothing it leaves behind outlives the call.
  spec.contain = true;
  auto process = StartProcess(spec);
  if (!process.ok()) return process.error();
  Result<int64_t> code = (*process)->WaitFor(limit);
  if (!code.ok() && code.error().Is(ErrorKind::kTimedOut)) {
    (*process)->TerminateTree().Ignore();
    (void)(*process)->Wait();
    return Error::Msg(tool + " did not finish within " +
                          std::to_string(limit.count()) + " ms",
                      ErrorKind::kTimedOut);
  }
  // The tool has ended; what it started may still hold its output, which is
  // not waited for.
  if (out != nullptr) *out = (*process)->TakeStdout();
  (*process)->TerminateTree().Ignore();
  if (!code.ok()) return code.error();
  if (*code != 0) return Error::Msg("exit status " + std::to_string(*code));
  return {};
}

Error RunSystemTool(const std::string& tool,
                    const std::vector<std::string>& args, std::string* out,
                    std::chrono::milliseconds limit) {
  Result<std::string> path = SystemToolPath(tool);
  if (!path.ok()) return path.error();
  return RunTool(*path, args, out, limit);
}

}  // namespace zorvane
