/*
 * Walks the text from one line feed to the next and copies out each piece.
 */
#include "tests/support/text_lines.h"

namespace zorvane {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Without a final line feed this passes text.size(), which ends the loop.
    begin = end + 1;
  }
  return lines;
}

}  // namespace zorvane
