#ifndef ZORVANE_TESTS_SUPPORT_TEXT_LINES_H_
#define ZORVANE_TESTS_SUPPORT_TEXT_LINES_H_

#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

// The lines of `text`, without their line feeds and without a carriage
// return before one (Windows programs end their lines in CRLF). A final line
// feed starts no further line.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_TEXT_LINES_H_
