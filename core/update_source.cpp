#include "core/update_source.h"

#include "platform/file.h"
#include "platform/program_file.h"

namespace zorvane {

Error CheckUpdateSource(const std::string& path, const std::string& base_dir,
                        UpdateTarget target) {
  if (Error err = CheckPathHasNoNul("update", path)) return err;
  if (!IsAbsolutePath(path)) return Error::Msg(path + ": not an absolute path");
  Result<FileInfo> info = StatLink(path);
  if (!info.ok()) {
    if (info.error().Is(ErrorKind::kNotFound)) {
      return Error::Msg(path + ": no such file", ErrorKind::kNotFound);
    }
    return info.error();
  }
  if (info->is_link && target == UpdateTarget::kCommand) {
    return Error::Msg(path + ": a symbolic link");
  }
  if (Error err = CheckProgramFile(path)) {
    if (err.Is(ErrorKind::kNotFound)) {
      // A link whose target is gone.
      return Error::Msg(path + ": no such file", ErrorKind::kNotFound);
    }
    return err;
  }
  Result<bool> same = OnSameVolume(path, base_dir);
  if (!same.ok()) return same.error();
  if (!*same) {
    return Error::Msg(path + ": not on the volume of " + base_dir +
                      " (an update is renamed into place, never copied)");
  }
  return {};
}

}  // namespace zorvane
