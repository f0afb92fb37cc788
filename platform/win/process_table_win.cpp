#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/process_table.h"
#include "platform/win/process_table_tools.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

class ToolProcessTable final : public ProcessTable {
 public:
  // Tools from the system directory when `tool_dir` is none.
  explicit ToolProcessTable(std::optional<std::string> tool_dir)
      : tool_dir_(std::move(tool_dir)) {}

  Result<std::vector<int64_t>> ListByImage(
      const std::string& image_name) override {
    std::string out;
    if (Error err = run(
            "tasklist",
            {"/FI", "IMAGENAME eq " + image_name, "/FO", "CSV", "/NH"}, &out)) {
      return err;
    }
    return ParseTasklistOutput(out);
  }

  Error KillTree(int64_t pid) override {
    if (pid <= 0 || pid > MAXDWORD) {
      return WinError("OpenProcess failed", ERROR_INVALID_PARAMETER);
    }
    if (!run("taskkill", {"/F", "/T", "/PID", std::to_string(pid)})) {
      return {};
    }
    // taskkill is missing or failed: end the process at least, if not what
    // it started.
    ScopedHandle process(
        ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return LastWinError("OpenProcess failed");
    if (!::TerminateProcess(process.get(), 1)) {
      return LastWinError("TerminateProcess failed");
    }
    return {};
  }

  Error KillAllByImage(const std::string& image_name) override {
    return run("taskkill", {"/F", "/T", "/IM", image_name});
  }

 private:
  Error run(const std::string& tool, const std::vector<std::string>& args,
            std::string* out = nullptr) {
    Result<std::string> path =
        tool_dir_ ? Result<std::string>(JoinPath(*tool_dir_, tool + ".exe"))
                  : SystemToolPath(tool);
    if (!path.ok()) return path.error();
    return RunTool(*path, args, out);
  }

  const std::optional<std::string> tool_dir_;
};

}  // namespace

std::unique_ptr<ProcessTable> NewSystemProcessTable() {
  return std::make_unique<ToolProcessTable>(std::nullopt);
}

std::unique_ptr<ProcessTable> NewProcessTableWithTools(std::string tool_dir) {
  return std::make_unique<ToolProcessTable>(std::move(tool_dir));
}

}  // namespace zorvane
