// Runs update rounds on the Command binaries in DIR until it is killed: write
// a new build, put it under the staged name, swap it in, roll it back. Each
// build is a small shell script that prints its name. Before each step it
// writes its letter to standard output (S stage, A swap, R roll back), so
// that a test can aim a kill at a step.
//
//   swap-stepper DIR

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/logging/log_level.h"
#include "core/logging/log_sink.h"
#include "core/logging/logger.h"
#include "core/swap/binary_swapper.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/system.h"

namespace zorvane {
namespace {

class DiscardSink final : public LogSink {
 public:
  Error Write(std::string_view) override { return {}; }
};

// Writes the build completely under a scratch name first, so that the staged
// name only ever holds a whole build, as after a verified download.
Error StageBuild(const std::string& dir, const std::string& staged,
                 const std::string& name) {
  const std::string part = JoinPath(dir, "download.part");
  Result<File> file = File::Open(part, File::Mode::kCreateTruncate, 0755);
  if (!file.ok()) return file.error();
  if (Error err = file->Write("#!/bin/sh\necho " + name + "\n")) return err;
  if (Error err = file->Sync()) return err;
  if (Error err = file->Close()) return err;
  return RenameReplace(part, staged);
}

int Run(const std::string& dir) {
  Logger logger(LogLevel::kDebug, std::make_unique<DiscardSink>());
  BinarySwapper swapper(logger, dir);
  const std::string prefix =
      "build-" + std::to_string(CurrentProcessId()) + "-";
  for (int64_t round = 1;; ++round) {
    const std::string staged = swapper.Paths().staged;
    WriteStdout("S");
    Error err = StageBuild(dir, staged, prefix + std::to_string(round));
    if (!err) {
      WriteStdout("A");
      err = swapper.AtomicSwap(staged);
    }
    if (!err) {
      WriteStdout("R");
      err = swapper.Rollback();
    }
    if (err) {
      WriteStderr("swap-stepper: " + err.message() + "\n");
      return 1;
    }
  }
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) {
  if (argc != 2) {
    zorvane::WriteStderr("usage: swap-stepper DIR\n");
    return 2;
  }
  return zorvane::Run(argv[1]);
}
