#include "core/logging/printable.h"

#include <algorithm>

namespace zorvane {
namespace {

// Whether `code_point` lies in one of `ranges` (ascending, apart).
template <typename Range>
bool InRanges(std::span<const Range> ranges, char32_t code_point) {
  // The first range that does not end before the code point.
  auto it = std::partition_point(
      ranges.begin(), ranges.end(),
      [code_point](const Range& r) { return r.last < code_point; });
  return it != ranges.end() && it->first <= code_point;
}

}  // namespace

bool IsPrintable(char32_t code_point) {
  // ASCII, by far the most common, without a search.
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7F;
  if (code_point <= 0xFFFF) {
    return InRanges(printable_internal::kPrintable16, code_point);
  }
  return InRanges(printable_internal::kPrintable32, code_point);
}

}  // namespace zorvane
