/*
 * Output goes from the pipe, in pieces of at most 4096 bytes, through keep, which stamps each
 * piece and writes it to the sink. The two copy loops share the stamper and the failure flag under
 * mu_, so a line that one loop begins and the other ends still gets one stamp.
 */
#include "core/command_output.h"

#include <chrono>
#include <cstdio>

#include "core/logging/rotating_writer.h"
#include "platform/file.h"
#include "platform/system.h"

namespace zorvane {

std::string LineStamper::Stamp(std::string_view piece, std::string_view stamp) {
  std::string out;
  out.reserve(piece.size() + stamp.size());
  while (!piece.empty()) {
    // With the stamp "T ", the pieces "ab" and "c\nd" come out as "T ab" and "c\nT d": the second
    // piece continues a line, so its start gets none.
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
  // floor goes to the earlier second before 1970 too: -0.5 s gives -1, where a plain cast would
  // give 0.
  const int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  CalendarTime t = LocalCalendarTime(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

Result<std::unique_ptr<CommandOutputLog>> CommandOutputLog::Create(
    std::unique_ptr<LogSink> file, Logger& logger, Clock& clock) {
  Result<std::unique_ptr<OutputPipe>> pipe = OutputPipe::Create();
  if (!pipe.ok()) return pipe.error();
  return std::unique_ptr<CommandOutputLog>(new CommandOutputLog(
      std::move(pipe).value(), std::move(file), logger, clock));
}

Result<std::unique_ptr<CommandOutputLog>> CommandOutputLog::CreateInDir(
    const std::string& base_dir, Logger& logger, Clock& clock) {
  RotatingWriterSettings settings;
  settings.path = JoinPath(base_dir, kCommandLogFileName);
  return Create(std::make_unique<RotatingWriter>(settings, clock), logger,
                clock);
}

CommandOutputLog::CommandOutputLog(std::unique_ptr<OutputPipe> pipe,
                                   std::unique_ptr<LogSink> file,
                                   Logger& logger, Clock& clock)
    : pipe_(std::move(pipe)),
      file_(std::move(file)),
      logger_(logger),
      clock_(clock) {}

CommandOutputLog::~CommandOutputLog() { CopyHeld(); }

void CommandOutputLog::CopyWhileRunning(const Process& process) {
  MutexLock lock(mu_);
  char buffer[4096];
  for (;;) {
    Result<size_t> n = pipe_->ReadWhileRunning(buffer, sizeof buffer, process);
    if (!n.ok()) return readFailed(n.error());
    if (*n == 0) return;
    keep(std::string_view(buffer, *n));
  }
}

void CommandOutputLog::CopyHeld() {
  if (!mu_.TryLock()) return;
  copyHeld();
  mu_.Unlock();
}

void CommandOutputLog::copyHeld() {
  char buffer[4096];
  for (size_t copied = 0; copied < kDrainLimit;) {
    Result<size_t> n = pipe_->ReadNow(buffer, sizeof buffer);
    if (!n.ok()) return readFailed(n.error());
    if (*n == 0) return;
    copied += *n;
    keep(std::string_view(buffer, *n));
  }
}

void CommandOutputLog::keep(std::string_view piece) {
  // One clock reading serves the whole piece, so lines that begin in the same piece carry the same
  // time.
  std::string stamped = stamper_.Stamp(piece, OutputStamp(clock_.WallNow()));
  // A failed write is not passed on: the copy loops go on emptying the pipe. failing_ limits the
  // warning to the first of a run of failures, so fail, fail, success, fail logs two.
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

void CommandOutputLog::readFailed(const Error& error) {
  logger_.LogError("[CORE] Cannot read the Command's output: ", error);
}

}  // namespace zorvane
