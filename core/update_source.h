#ifndef ZORVANE_CORE_UPDATE_SOURCE_H_
#define ZORVANE_CORE_UPDATE_SOURCE_H_

#include <string>

#include "platform/error.h"

namespace zorvane {

// Which binary an update replaces.
enum class UpdateTarget { kCommand, kCore };

// Why the file `path` cannot be the new binary of an update, so that whoever
// asked for the update is told at once instead of in the log: the path is
// not absolute (it would be read against the Core's working directory),
// nothing is there, it is a symbolic link (a reparse point on Windows: it
// would be moved as a link and run whatever it then points to), it is not a
// regular file, or not a program this system can start. Success when none
// of this holds. Whether it can be renamed into the base directory (the
// same volume, no mount point between) is found by the rename that stages
// it, before the reply.
Error CheckUpdateSource(const std::string& path);

}  // namespace zorvane

#endif  // ZORVANE_CORE_UPDATE_SOURCE_H_
