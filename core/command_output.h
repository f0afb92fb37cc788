#ifndef ZORVANE_CORE_COMMAND_OUTPUT_H_
#define ZORVANE_CORE_COMMAND_OUTPUT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/logging/log_sink.h"
#include "core/logging/logger.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/output_pipe.h"
#include "platform/process.h"

namespace zorvane {

// The file, in the base directory, that keeps what the Command writes to its
// standard output and error.
inline constexpr char kCommandLogFileName[] = "command.log";

// Puts a time stamp before every line of a stream that arrives in pieces
// cut anywhere.
class LineStamper {
 public:
  // `piece` with `stamp` before each line that begins in it.
  std::string Stamp(std::string_view piece, std::string_view stamp);

 private:
  bool at_line_start_ = true;
};

// "YYYY-MM-DD HH:MM:SS " in local time, as core.log's lines give their time.
std::string OutputStamp(WallTime time);

// Keeps the Command's output: every Command is started with its standard
// output and error on one pipe, which is copied into a log file, each line
// stamped with the time it was read. The file rotates as core.log does. The
// thread that waits for a Command's end copies its output meanwhile
// (CopyWhileRunning), so the output costs no thread of its own. A Command
// that writes faster than the file takes waits on the full pipe; one whose
// output cannot be written loses it, and the Core logs that once until a
// write succeeds again.
class CommandOutputLog {
 public:
  // Most bytes CopyHeld copies in one call: writers that were not ended
  // cannot keep it going.
  static constexpr size_t kDrainLimit = 1 << 20;

  // Makes the pipe. Nothing is written until the first byte is copied.
  static Result<std::unique_ptr<CommandOutputLog>> Create(
      std::unique_ptr<LogSink> file, Logger& logger, Clock& clock);
  // command.log in `base_dir`, rotated at 5 MiB with ten gzip-compressed
  // backups kept for at most 30 days.
  static Result<std::unique_ptr<CommandOutputLog>> CreateInDir(
      const std::string& base_dir, Logger& logger, Clock& clock);

  // Copies what the pipe holds (CopyHeld). No copy may be running.
  ~CommandOutputLog();
  CommandOutputLog(const CommandOutputLog&) = delete;
  CommandOutputLog& operator=(const CommandOutputLog&) = delete;

  // For ProcessSpec::output.
  OutputPipe& pipe() { return *pipe_; }

  // Copies the output as it arrives until `process` has ended, and returns
  // then, even while a descendant still writes: what is left is for
  // CopyHeld, once the descendants have been ended as well. Waits while
  // another copy runs (the watcher of a Command that was just replaced).
  void CopyWhileRunning(const Process& process) EXCLUDES(mu_);
  // Copies what the pipe holds now, at most kDrainLimit bytes, without
  // waiting for more. Does nothing while another copy runs: that copy takes
  // the bytes.
  void CopyHeld() EXCLUDES(mu_);

 private:
  CommandOutputLog(std::unique_ptr<OutputPipe> pipe,
                   std::unique_ptr<LogSink> file, Logger& logger, Clock& clock);
  void copyHeld() REQUIRES(mu_);
  // Stamps `piece` and writes it to the file.
  void keep(std::string_view piece) REQUIRES(mu_);
  // Logs a failed read of the pipe.
  void readFailed(const Error& error);

  const std::unique_ptr<OutputPipe> pipe_;
  const std::unique_ptr<LogSink> file_;
  Logger& logger_;
  Clock& clock_;
  // Held by the copy that reads the pipe: one reader at a time.
  Mutex mu_;
  LineStamper stamper_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_COMMAND_OUTPUT_H_
