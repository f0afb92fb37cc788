#ifndef ZORVANE_CORE_LOGGING_QUOTE_H_
#define ZORVANE_CORE_LOGGING_QUOTE_H_

#include <string>
#include <string_view>

namespace zorvane {

// Appends `text` in double quotes with backslash escapes: \" and \\; \a \b \f
// \n \r \t \v; other unprintable characters as \xNN below 128, \uNNNN below
// 65536 and \UNNNNNNNN above; each byte that is not valid UTF-8 as \xNN.
// Printable characters (IsPrintable in printable.h) beyond ASCII stay as they
// are.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quoted(std::string_view text);

}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_QUOTE_H_
