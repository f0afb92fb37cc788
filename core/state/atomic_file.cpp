#include "core/state/atomic_file.h"

namespace zorvane {

Result<std::string> ReadSmallFile(const std::string& path, int64_t max_size) {
  Result<File> file = File::Open(path, File::Mode::kRead);
  if (!file.ok()) return file.error();
  const std::string too_large =
      "read " + path + ": larger than " + std::to_string(max_size) + " bytes";
  Result<int64_t> size = file->Size();
  if (!size.ok()) return size.error();
  if (*size > max_size) return Error::Msg(too_large);
  // The file may still grow while it is read: the limit holds for the
  // bytes read too.
  std::string data;
  char buffer[16384];
  for (;;) {
    Result<size_t> n = file->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buffer, *n);
    if (static_cast<int64_t>(data.size()) > max_size) {
      return Error::Msg(too_large);
    }
  }
  return data;
}

Error ReplaceFileContents(const std::string& path, std::string_view data,
                          RenameDurability durability) {
  // One temporary name is enough: each file has one writer at a time.
  const std::string temp_path = path + ".tmp";
  // A temporary file left by a crash is removed first (a link is removed,
  // never followed), and the new one is created afresh: what lies under
  // that name is never opened, so it cannot redirect the write.
  // What cannot be removed makes the exclusive open fail, with its error.
  RemoveFile(temp_path).Ignore();
  Result<File> file = File::Open(temp_path, File::Mode::kCreateExclusive, 0644);
  if (!file.ok()) return file.error();
  if (Error err = file->Write(data)) {
    file->Close().Ignore();
    return err;
  }
  if (Error err = file->Sync()) {
    file->Close().Ignore();
    return err;
  }
  if (Error err = file->Close()) return err;
  return RenameReplace(temp_path, path, durability);
}

}  // namespace zorvane
