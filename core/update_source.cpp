#include "core/update_source.h"

#include "platform/file.h"
#include "platform/program_file.h"

namespace zorvane {

Error CheckUpdateSource(const std::string& path) {
  if (Error err = CheckPathHasNoNul("update", path)) return err;
  if (!IsAbsolutePath(path)) return Error::Msg(path + ": not an absolute path");
  Result<FileInfo> info = StatLink(path);
  if (!info.ok()) {
    if (info.error().Is(ErrorKind::kNotFound)) {
      return Error::Msg(path + ": no such file", ErrorKind::kNotFound);
    }
    return info.error();
  }
  // A link would be moved as a link and run whatever it then points to; a
  // Core run through one finds its base directory at the link's target.
  if (info->is_link) return Error::Msg(path + ": a symbolic link");
  return CheckProgramFile(path);
}

}  // namespace zorvane
