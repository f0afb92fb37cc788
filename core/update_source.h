#ifndef ZORVANE_CORE_UPDATE_SOURCE_H_
#define ZORVANE_CORE_UPDATE_SOURCE_H_

#include <string>

#include "platform/error.h"

namespace zorvane {

// Which binary an update replaces.
enum class UpdateTarget { kCommand, kCore };

// Why the file `path` cannot be the new binary of an update of the base
// directory `base_dir`, so that whoever asked for the update is told at once
// instead of in the log: the path is not absolute (it would be read against
// the Core's working directory), nothing is there, it is not a regular file
// or not a program this system can start, or it lies on another volume than
// the base directory (it is renamed into place, never copied). The Command's
// new build must not be a symbolic link either: it would be moved as a link
// and run whatever the link then points to. Success when none of this holds;
// the update itself checks again, since the file can change in between.
Error CheckUpdateSource(const std::string& path, const std::string& base_dir,
                        UpdateTarget target);

}  // namespace zorvane

#endif  // ZORVANE_CORE_UPDATE_SOURCE_H_
