/*
 * Splits a stat line at its parentheses, then walks the space-separated fields behind them in two
 * passes over the same shrinking view. The first pass collects the seven required fields, and
 * failing there rejects the line. The second goes on to the start time, which stays unset when
 * absent or malformed.
 */
#include "platform/posix/proc_stat.h"

#include <vector>

namespace zorvane {
namespace {

// A process or group id: decimal digits, at most 18 of them.
bool ParseId(std::string_view field, int64_t* id) {
  // Eighteen digits stay below 10^18, so value cannot overflow an int64_t.
  if (field.empty() || field.size() > 18) return false;
  int64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *id = value;
  return true;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close < open) {
    return std::nullopt;
  }
  ProcStat stat;
  // For "7 (a) b) S", open is 2 and close is 7, so four characters are taken: "a) b".
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;
  while (fields.size() < 7) {
    size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (fields[0].size() != 1) return std::nullopt;
  stat.state = fields[0][0];
  // fields[3] to fields[5] are not checked: tpgid is -1 without a terminal, which ParseId would
  // refuse.
  if (!ParseId(fields[1], &stat.ppid) || !ParseId(fields[2], &stat.pgrp)) {
    return std::nullopt;
  }
  for (char c : fields[6]) {
    if (c < '0' || c > '9') return std::nullopt;
    stat.flags = stat.flags * 10 + static_cast<unsigned long>(c - '0');
  }
  // The start time is the 20th field after the comm.
  for (size_t field = 7; field < 20; ++field) {
    size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return stat;
    rest.remove_prefix(begin);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (field < 19) continue;
    int64_t ticks = 0;
    // A line cut right after this field still carries its newline: "4242\n" becomes "4242".
    value = value.substr(0, value.find('\n'));
    if (ParseId(value, &ticks)) stat.start_ticks = static_cast<uint64_t>(ticks);
  }
  return stat;
}

}  // namespace zorvane
