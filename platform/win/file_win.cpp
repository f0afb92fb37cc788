#include <windows.h>

#include "platform/file.h"
#include "platform/win/win_util.h"

namespace zorvane {

Result<FileInfo> StatFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard,
                              &data)) {
    return LastWinError("stat " + path);
  }
  FileInfo info;
  info.size =
      (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_regular = !info.is_directory &&
                    (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  return info;
}

bool FileExists(const std::string& path) {
  return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = File::Open(path, File::Mode::kRead);
  if (!file.ok()) return file.error();
  std::string data;
  char buffer[16384];
  for (;;) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buffer, *n);
  }
  return data;
}

Error RenameReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastWinError("rename " + from + " " + to);
  }
  return {};
}

bool AliasForReplacement(const std::string&, const std::string&) {
  // A running program's file may be renamed but no other file may take its
  // name (the name cannot be deleted while the image is mapped), so a second
  // name would not help: the caller moves the file.
  return false;
}

Error RemoveFile(const std::string& path) {
  if (!::DeleteFileW(Widen(path).c_str())) {
    return LastWinError("remove " + path);
  }
  return {};
}

Error MakeDirs(const std::string& path) {
  if (path.empty() || FileExists(path)) return {};
  std::string parent = DirName(path);
  if (parent != path) {
    if (Error err = MakeDirs(parent)) return err;
  }
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastWinError("mkdir " + path);
  }
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(Widen(JoinPath(path, "*")).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};
    return WinError("open " + path, code);
  }
  std::vector<DirEntry> entries;
  do {
    std::string name = Narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    bool regular = (data.dwFileAttributes &
                    (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    entries.push_back({std::move(name), regular});
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return entries;
}

File::~File() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

File::File(File&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = nullptr;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, Mode mode, uint32_t) {
  DWORD access = GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::kRead:
      access = GENERIC_READ;
      break;
    case Mode::kCreateTruncate:
      disposition = CREATE_ALWAYS;
      break;
    case Mode::kAppend:
      access = FILE_APPEND_DATA;
      break;
    case Mode::kCreateExclusive:
      disposition = CREATE_NEW;
      break;
  }
  // Share delete and write so that a reader never blocks a rename of the
  // file it reads (the log's rotation, the state file's replacement).
  HANDLE h =
      ::CreateFileW(Widen(path).c_str(), access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWinError("open " + path);
  File file;
  file.handle_ = h;
  file.path_ = path;
  return file;
}

bool File::is_open() const { return handle_ != nullptr; }

Error File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handle_, data.data(), chunk, &written, nullptr)) {
      return LastWinError("write " + path_);
    }
    data.remove_prefix(written);
  }
  return {};
}

Result<size_t> File::Read(char* buffer, size_t size) {
  DWORD read = 0;
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(handle_, buffer, chunk, &read, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return LastWinError("read " + path_);
  }
  return static_cast<size_t>(read);
}

Result<int64_t> File::Size() {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle_, &size)) return LastWinError("stat " + path_);
  return static_cast<int64_t>(size.QuadPart);
}

Error File::Sync() {
  if (!::FlushFileBuffers(handle_)) return LastWinError("sync " + path_);
  return {};
}

Error File::Close() {
  if (handle_ == nullptr) return {};
  HANDLE h = handle_;
  handle_ = nullptr;
  if (!::CloseHandle(h)) return LastWinError("close " + path_);
  return {};
}

}  // namespace zorvane
