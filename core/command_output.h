#ifndef ZORVANE_CORE_COMMAND_OUTPUT_H_
#define ZORVANE_CORE_COMMAND_OUTPUT_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/logging/log_sink.h"
#include "core/logging/logger.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/output_pipe.h"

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
// output and error on one pipe, which a thread of its own copies into a log
// file, each line stamped with the time it was read. The file rotates as
// core.log does. A Command that writes faster than the file takes waits on
// the full pipe; one whose output cannot be written loses it, and the Core
// logs that once until a write succeeds again.
class CommandOutputLog {
 public:
  // Most bytes read from the pipe once Stop was asked for: a Command that
  // outlives the stop cannot keep the reader going.
  static constexpr size_t kDrainLimit = 1 << 20;

  // Makes the pipe and starts the reader. Nothing is written until the
  // first byte arrives.
  static Result<std::unique_ptr<CommandOutputLog>> Start(
      std::unique_ptr<LogSink> file, Logger& logger, Clock& clock);
  // command.log in `base_dir`, rotated at 5 MiB with ten gzip-compressed
  // backups kept for at most 30 days.
  static Result<std::unique_ptr<CommandOutputLog>> StartInDir(
      const std::string& base_dir, Logger& logger, Clock& clock);

  // Copies what the pipe holds (up to kDrainLimit) and ends the reader.
  ~CommandOutputLog();
  CommandOutputLog(const CommandOutputLog&) = delete;
  CommandOutputLog& operator=(const CommandOutputLog&) = delete;

  // For ProcessSpec::output.
  OutputPipe& pipe() { return *pipe_; }

 private:
  CommandOutputLog(std::unique_ptr<OutputPipe> pipe,
                   std::unique_ptr<LogSink> file, Logger& logger, Clock& clock);
  // Body of the reader thread.
  void copyLoop();

  const std::unique_ptr<OutputPipe> pipe_;
  const std::unique_ptr<LogSink> file_;
  Logger& logger_;
  Clock& clock_;
  std::atomic<bool> stopping_{false};
  // Used by the reader thread alone.
  LineStamper stamper_;
  bool failing_ = false;
  std::thread reader_;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_COMMAND_OUTPUT_H_
