/*
 * Refuses a path that holds a NUL byte, with an error that shows where.
 */
#include <string>
#include <string_view>

#include "platform/file.h"

namespace zorvane {

Error CheckPathHasNoNul(std::string_view op, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      // A raw NUL would end the message early for C-string readers.
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return Error::Msg(std::string(op) + " " + shown +
                    ": path contains a NUL byte");
}

}  // namespace zorvane
