#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/process_table.h"

namespace zorvane {
namespace {

std::string_view TrimAny(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(chars);
  return s.substr(begin, end - begin + 1);
}

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// A decimal integer: an optional sign, then digits only. False on anything
// else, or when the value does not fit.
bool ParseDecimal(std::string_view s, int64_t* value) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
  }
  *value = negative ? -static_cast<int64_t>(magnitude)
                    : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

std::vector<int64_t> ParseTasklistOutput(std::string_view text) {
  std::vector<int64_t> pids;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view()
                                         : text.substr(eol + 1);
    line = TrimAny(line, kBlanks);
    if (line.empty() || line.find("No tasks") != std::string_view::npos ||
        line.find("INFO:") != std::string_view::npos) {
      continue;
    }
    // The memory column ("5,120 K") holds commas of its own, but only the
    // second field matters and it comes before it.
    size_t first_comma = line.find(',');
    if (first_comma == std::string_view::npos) continue;
    std::string_view rest = line.substr(first_comma + 1);
    std::string_view field = rest.substr(0, rest.find(','));
    field = TrimAny(field, std::string_view("\" \t\r\n\v\f"));
    int64_t pid = 0;
    if (!ParseDecimal(field, &pid) || pid <= 0) continue;
    pids.push_back(pid);
  }
  return pids;
}

}  // namespace zorvane
