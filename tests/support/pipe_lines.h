#ifndef ZORVANE_TESTS_SUPPORT_PIPE_LINES_H_
#define ZORVANE_TESTS_SUPPORT_PIPE_LINES_H_

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/pipe.h"

namespace zorvane {

// Reads one line, through its line feed, a byte at a time so that nothing
// after it is taken from the connection. kTimedOut when a read waits longer
// than `limit`; kClosed when the peer goes before the line ends.
Result<std::string> ReadPipeLine(PipeConnection& conn,
                                 std::chrono::milliseconds limit);

// For a test that expects a line: the line, or "" and a test failure.
std::string ExpectLine(PipeConnection& conn, std::chrono::milliseconds limit =
                                                 std::chrono::seconds(10));

// Writes `text` whole; a test failure when it cannot.
void SendText(PipeConnection& conn, std::string_view text,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_PIPE_LINES_H_
