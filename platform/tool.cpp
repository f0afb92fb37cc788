// Running an external tool: the search is the platform's, the rest is not.

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_table.h"

namespace zorvane {

Error RunTool(const std::string& tool, const std::vector<std::string>& args,
              std::string* out) {
  Result<std::string> path = FindInPath(tool);
  if (!path.ok()) return path.error();
  ProcessSpec spec;
  spec.program = *path;
  spec.args = args;
  spec.capture_stdout = out != nullptr;
  auto process = StartProcess(spec);
  if (!process.ok()) return process.error();
  Result<int64_t> code = (*process)->Wait();
  if (out != nullptr) *out = (*process)->TakeStdout();
  if (!code.ok()) return code.error();
  if (*code != 0) return Error::Msg("exit status " + std::to_string(*code));
  return {};
}

}  // namespace zorvane
