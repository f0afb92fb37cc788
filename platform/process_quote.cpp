#include <string>

#include "platform/process.h"

namespace zorvane {

std::string QuoteWindowsArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  bool has_blank = arg.find_first_of(" \t") != std::string::npos;
  bool has_special = arg.find_first_of("\"\\") != std::string::npos;
  if (!has_blank && !has_special) return arg;
  if (!has_special) return "\"" + arg + "\"";
  // Backslashes are literal except before a double quote, where each must be
  // doubled; the quote itself gets one more backslash.
  std::string out;
  if (has_blank) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (has_blank) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

}  // namespace zorvane
