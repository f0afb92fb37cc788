#ifndef ZORVANE_CORE_LOGGING_PRINTABLE_H_
#define ZORVANE_CORE_LOGGING_PRINTABLE_H_

#include <cstdint>
#include <span>

namespace zorvane {

// Whether the log writes `code_point` as it is rather than as an escape:
// letters, marks, numbers, punctuation and symbols (general categories L, M,
// N, P and S) of the Unicode version in kUnicodeVersion, and the ASCII blank.
// Controls, format characters, other blanks, line and paragraph separators,
// surrogates, private use and unassigned code points are not printable.
bool IsPrintable(char32_t code_point);

namespace printable_internal {

// The generated table (printable_table.cpp, from
// scripts/gen-printable-table.py): ranges of printable code points, first
// and last included, ascending and apart, below and above U+FFFF.
struct Range16 {
  uint16_t first;
  uint16_t last;
};
struct Range32 {
  uint32_t first;
  uint32_t last;
};
extern const std::span<const Range16> kPrintable16;
extern const std::span<const Range32> kPrintable32;
// The Unicode version the table was made from, e.g. "15.0.0".
extern const char kUnicodeVersion[];

}  // namespace printable_internal
}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_PRINTABLE_H_
