/*
 * Turns arbitrary bytes into a double-quoted, escaped string. AppendQuoted takes one code point at
 * a time from the front of the text through DecodeUtf8 and copies or escapes it; a decoded length
 * of 0 marks a bad byte, which is escaped alone. Each round removes at least one byte, so the loop
 * ends on any input.
 */
#include "core/logging/quote.h"

#include <cstdint>

#include "core/logging/printable.h"

namespace zorvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0
// when the first byte does not begin a valid sequence.
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF, so neither is
  // accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, *cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms, such as E0 80 80, which decodes to 0, below the minimum 0x800, and
  // surrogates, such as ED A0 80 (U+D800).
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void AppendHex(std::string& out, char32_t value, int digits) {
  // Highest digit first: 0x1B with two digits shifts by 4, then 0, giving 1b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t cp;
    size_t len = DecodeUtf8(text, &cp);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
      // Skips just this byte, so that E2 41 becomes \xe2 followed by a plain A.
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.data(), len);
        } else if (cp < 0x80) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out += "\\U";
          AppendHex(out, cp, 8);
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace zorvane
