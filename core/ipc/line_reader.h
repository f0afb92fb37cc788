#ifndef ZORVANE_CORE_IPC_LINE_READER_H_
#define ZORVANE_CORE_IPC_LINE_READER_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/pipe.h"

namespace zorvane {

// Cuts the byte stream of a connection into lines, for either end of the
// pipe. Bytes read past a line are kept for the next one. One thread at a
// time; the connection must outlive the reader.
class LineReader {
 public:
  LineReader(PipeConnection& conn, size_t max_line);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, its line feed included. The whole line must come within
  // `timeout`, however many reads it takes: kTimedOut otherwise. The
  // connection's own errors come back as they are; the end of the stream is
  // kClosed, and the bytes of an unfinished line are dropped with it. A line
  // of more than max_line bytes before its line feed is an error too, and
  // too_long() tells it apart; the reader is of no further use then.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);

  bool too_long() const { return too_long_; }

 private:
  Error tooLong();

  PipeConnection& conn_;
  const size_t max_line_;
  std::string pending_;  // read past the last line handed out
  bool too_long_ = false;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_IPC_LINE_READER_H_
