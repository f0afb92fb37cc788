#include "core/command_output.h"

#include <chrono>
#include <cstdio>

#include "core/logging/rotating_writer.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace zorvane {

std::string LineStamper::Stamp(std::string_view piece, std::string_view stamp) {
  std::string out;
  out.reserve(piece.size() + stamp.size());
  while (!piece.empty()) {
    if (at_line_start_) out += stamp;
    size_t end = piece.find('\n');
    size_t take = end == std::string_view::npos ? piece.size() : end + 1;
    out.append(piece.substr(0, take));
    at_line_start_ = end != std::string_view::npos;
    piece.remove_prefix(take);
  }
  return out;
}

std::string OutputStamp(WallTime time) {
  const int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  CalendarTime t = LocalCalendarTime(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

Result<std::unique_ptr<CommandOutputLog>> CommandOutputLog::Start(
    std::unique_ptr<LogSink> file, Logger& logger, Clock& clock) {
  Result<std::unique_ptr<OutputPipe>> pipe = OutputPipe::Create();
  if (!pipe.ok()) return pipe.error();
  std::unique_ptr<CommandOutputLog> log(new CommandOutputLog(
      std::move(pipe).value(), std::move(file), logger, clock));
  CommandOutputLog* self = log.get();
  Result<std::thread> reader =
      StartThread("command-output", [self] { self->copyLoop(); });
  if (!reader.ok()) return reader.error();
  log->reader_ = std::move(reader).value();
  return log;
}

Result<std::unique_ptr<CommandOutputLog>> CommandOutputLog::StartInDir(
    const std::string& base_dir, Logger& logger, Clock& clock) {
  RotatingWriterSettings settings;
  settings.path = JoinPath(base_dir, kCommandLogFileName);
  return Start(std::make_unique<RotatingWriter>(settings, clock), logger,
               clock);
}

CommandOutputLog::CommandOutputLog(std::unique_ptr<OutputPipe> pipe,
                                   std::unique_ptr<LogSink> file,
                                   Logger& logger, Clock& clock)
    : pipe_(std::move(pipe)),
      file_(std::move(file)),
      logger_(logger),
      clock_(clock) {}

CommandOutputLog::~CommandOutputLog() {
  stopping_.store(true);
  pipe_->Stop();
  if (reader_.joinable()) reader_.join();
}

void CommandOutputLog::copyLoop() {
  char buffer[4096];
  size_t after_stop = 0;
  for (;;) {
    if (stopping_.load()) {
      if (after_stop >= kDrainLimit) return;
    }
    Result<size_t> n = pipe_->Read(buffer, sizeof buffer);
    if (!n.ok()) {
      if (n.error().kind() != ErrorKind::kClosed) {
        logger_.LogError("[CORE] Cannot read the Command's output: ",
                         n.error());
      }
      return;
    }
    if (stopping_.load()) after_stop += *n;
    std::string stamped = stamper_.Stamp(std::string_view(buffer, *n),
                                         OutputStamp(clock_.WallNow()));
    if (Error err = file_->Write(stamped)) {
      if (!failing_) {
        logger_.LogWarning("[CORE] Cannot keep the Command's output in ",
                           kCommandLogFileName, ": ", err);
      }
      failing_ = true;
    } else {
      failing_ = false;
    }
  }
}

}  // namespace zorvane
