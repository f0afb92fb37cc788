#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_table.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

class ToolProcessTable final : public ProcessTable {
 public:
  Result<std::vector<int64_t>> ListByImage(
      const std::string& image_name) override {
    std::string out;
    if (Error err = RunTool(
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
    if (!RunTool("taskkill", {"/F", "/T", "/PID", std::to_string(pid)})) {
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
    return RunTool("taskkill", {"/F", "/T", "/IM", image_name});
  }
};

}  // namespace

std::unique_ptr<ProcessTable> NewSystemProcessTable() {
  return std::make_unique<ToolProcessTable>();
}

}  // namespace zorvane
