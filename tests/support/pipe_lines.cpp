/*
 * Line-wise helpers over a pipe: ReadPipeLine hands errors to its caller, while ExpectLine and
 * SendText record them as non-fatal failures and let the test go on.
 */
#include "tests/support/pipe_lines.h"

#include <gtest/gtest.h>

namespace zorvane {

Result<std::string> ReadPipeLine(PipeConnection& conn,
                                 std::chrono::milliseconds limit) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    // The limit applies to each byte, not the whole line; an error discards what was read so far.
    Result<size_t> got = conn.Read(&c, 1, limit);
    if (!got.ok()) return got.error();
    if (*got == 0) return Error::Msg("pipe closed", ErrorKind::kClosed);
    line.push_back(c);
  }
  return line;
}

std::string ExpectLine(PipeConnection& conn, std::chrono::milliseconds limit) {
  Result<std::string> line = ReadPipeLine(conn, limit);
  if (!line.ok()) {
    ADD_FAILURE() << "reading a line: " << line.error().message();
    return "";
  }
  return *line;
}

void SendText(PipeConnection& conn, std::string_view text,
              std::chrono::milliseconds limit) {
  Error err = conn.Write(text, limit);
  EXPECT_FALSE(err) << err.message();
}

}  // namespace zorvane
