#ifndef ZORVANE_CORE_STATE_ATOMIC_FILE_H_
#define ZORVANE_CORE_STATE_ATOMIC_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"

namespace zorvane {

// The whole file `path`, or an error when it cannot be read or holds more
// than `max_size` bytes (then at most one byte past the limit was read): a
// file far larger than the Core writes was not written by it.
Result<std::string> ReadSmallFile(const std::string& path, int64_t max_size);

// Replaces the file `path` with `data` so that it holds either its former or
// its new content whole, whenever the Core or the machine stops: the data is
// written to "<path>.tmp", flushed to the disk and renamed over `path` with
// `durability`. The temporary file is created anew, never opened through
// what a crash (or anyone) left under its name. Errors are RenameReplace's,
// kNotDurable included: then `path` holds the new content.
Error ReplaceFileContents(const std::string& path, std::string_view data,
                          RenameDurability durability);

}  // namespace zorvane

#endif  // ZORVANE_CORE_STATE_ATOMIC_FILE_H_
