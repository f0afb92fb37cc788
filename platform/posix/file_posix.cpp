#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/posix/posix_error.h"

namespace zorvane {
namespace {

// Syncs the directory that holds `path`, so that a rename or a new name in
// it survives a power failure.
Error SyncParentDir(const std::string& path) {
  std::string dir = DirName(path);
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return ErrnoError("sync " + dir, errno);
  return {};
}

}  // namespace

Result<FileInfo> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  FileInfo info;
  info.size = st.st_size;
  info.is_regular = S_ISREG(st.st_mode);
  info.is_directory = S_ISDIR(st.st_mode);
  info.permissions = st.st_mode & 07777;
  return info;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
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
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoError("rename " + from + " " + to, errno);
  }
  // The rename itself succeeded; a failed directory sync only weakens its
  // durability, so it is reported with the rename's wording.
  if (Error err = SyncParentDir(to)) {
    return err.Wrap("rename " + from + " " + to);
  }
  return {};
}

bool AliasForReplacement(const std::string& path, const std::string& alias) {
  return ::link(path.c_str(), alias.c_str()) == 0;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
  return {};
}

Error MakeDirs(const std::string& path) {
  if (path.empty() || FileExists(path)) return {};
  std::string parent = DirName(path);
  if (parent != path) {
    if (Error err = MakeDirs(parent)) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return ErrnoError("mkdir " + path, errno);
  }
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return ErrnoError("open " + path, errno);
  std::vector<DirEntry> entries;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::lstat(JoinPath(path, name).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode);
    }
    entries.push_back({std::move(name), regular});
  }
  ::closedir(dir);
  return entries;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, Mode mode,
                        uint32_t permissions) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kCreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::kAppend:
      flags |= O_WRONLY | O_APPEND;
      break;
    case Mode::kCreateExclusive:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  int fd = ::open(path.c_str(), flags, permissions);
  if (fd < 0) return ErrnoError("open " + path, errno);
  File file;
  file.fd_ = fd;
  file.path_ = path;
  return file;
}

bool File::is_open() const { return fd_ >= 0; }

Error File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> File::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoError("read " + path_, errno);
  }
}

Result<int64_t> File::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return ErrnoError("stat " + path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return ErrnoError("sync " + path_, errno);
  return {};
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return ErrnoError("close " + path_, errno);
  return {};
}

}  // namespace zorvane
