/*
 * Buffers what a connection delivers and hands it out a line at a time. ReadLine searches the
 * buffer before it reads, so a line that came along with an earlier one is returned without
 * touching the connection or the deadline.
 */
#include "core/ipc/line_reader.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;

}  // namespace

LineReader::LineReader(PipeConnection& conn, size_t max_line)
    : conn_(conn), max_line_(max_line) {}

Result<std::string> LineReader::ReadLine(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  char buffer[kReadChunk];
  size_t scanned = 0;
  size_t newline;
  while ((newline = pending_.find('\n', scanned)) == std::string::npos) {
    // Bytes already searched are not searched again. The length check before each read keeps the
    // buffer within max_line_ plus one chunk.
    scanned = pending_.size();
    if (pending_.size() > max_line_) return tooLong();
    // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds::zero()) {
      return Error::Msg("read: line not complete within " +
                            std::to_string(timeout.count()) + " ms",
                        ErrorKind::kTimedOut);
    }
    Result<size_t> n = conn_.Read(buffer, sizeof buffer, left);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error::Msg("read: end of stream", ErrorKind::kClosed);
    pending_.append(buffer, *n);
  }
  if (newline > max_line_) return tooLong();
  std::string line = pending_.substr(0, newline + 1);
  pending_.erase(0, newline + 1);
  return line;
}

Error LineReader::tooLong() {
  too_long_ = true;
  return Error::Msg("read: line longer than " + std::to_string(max_line_) +
                    " bytes");
}

}  // namespace zorvane
