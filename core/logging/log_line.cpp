/*
 * Appends one newline-terminated line of key=value pairs to the caller's string, keeping what it
 * already holds, and quotes the message only when it contains a character that IsBare rejects.
 */
#include "core/logging/log_line.h"

#include "core/logging/quote.h"

namespace zorvane {
namespace {

bool IsBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
         c == '@' || c == '^' || c == '_' || c == '+';
}

// Digits are produced lowest first, then copied out in reverse after the zero padding: 7 at width
// 2 gives "07". Width is a minimum, so longer values are not cut, and negatives print as zero.
void AppendDigits(std::string& out, int value, int width) {
  char buffer[12];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    buffer[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buffer[--n];
}

}  // namespace

void AppendLogValue(std::string& out, std::string_view value) {
  // The scan finishes before anything is appended, so one non-bare character quotes the whole
  // value.
  for (char c : value) {
    if (!IsBare(c)) {
      AppendQuoted(out, value);
      return;
    }
  }
  out += value;
}

void AppendLogLine(std::string& out, const CalendarTime& t, LogLevel level,
                   std::string_view message) {
  // The timestamp always holds a blank, so it is always quoted.
  out += "time=\"";
  AppendDigits(out, t.year, 4);
  out += '-';
  AppendDigits(out, t.month, 2);
  out += '-';
  AppendDigits(out, t.day, 2);
  out += ' ';
  AppendDigits(out, t.hour, 2);
  out += ':';
  AppendDigits(out, t.minute, 2);
  out += ':';
  AppendDigits(out, t.second, 2);
  out += "\" level=";
  out += LevelWord(level);
  if (!message.empty()) {
    out += " msg=";
    AppendLogValue(out, message);
  }
  out += '\n';
}

}  // namespace zorvane
