#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/file.h"
#include "platform/posix/posix_error.h"

namespace zorvane {
namespace {

// Syncs the directory `dir`, so that a rename or a new name in it survives a
// power failure. Called once the rename has happened, so every failure here
// is kNotDurable.
Error SyncDirectory(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = fd.valid() && ::fsync(fd.get()) == 0 ? 0 : errno;
  if (err == 0) return {};
  return Error::Msg(ErrnoError("sync directory " + dir, err).message(),
                    ErrorKind::kNotDurable, err);
}

}  // namespace

struct File::Native {
  ScopedFd fd;
};

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.is_regular = S_ISREG(st.st_mode);
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_link = S_ISLNK(st.st_mode);
  info.permissions = st.st_mode & 07777;
  return info;
}

}  // namespace

Result<FileInfo> StatFile(const std::string& path) {
  if (Error err = CheckPathHasNoNul("stat", path)) return err;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  return InfoOf(st);
}

Result<FileInfo> StatLink(const std::string& path) {
  if (Error err = CheckPathHasNoNul("stat", path)) return err;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  return InfoOf(st);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !CheckPathHasNoNul("stat", path) && ::stat(path.c_str(), &st) == 0;
}

Error RestrictToOwner(const std::string& path) {
  if (Error err = CheckPathHasNoNul("stat", path)) return err;
  // By name, so that it needs no descriptor (it must work when none is
  // left): lstat and lchown never follow a link, and the chmod acts on the
  // regular file just seen, since no one else can change what the name
  // gives in the directory the caller chose.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::Msg("stat " + path + ": not a regular file");
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if ((st.st_uid != uid || st.st_gid != gid) &&
      ::lchown(path.c_str(), uid, gid) != 0) {
    // Only root may give a file away. Anyone else installs what its owner
    // could change anyway, and may not change its mode either.
    if (uid == 0 || errno != EPERM) return ErrnoError("chown " + path, errno);
    return {};
  }
  // chown may have cleared the set-user-ID and set-group-ID bits.
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::Msg("stat " + path + ": not a regular file");
  }
  const mode_t mode =
      st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) {
    return ErrnoError("chmod " + path, errno);
  }
  return {};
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

Error RenameReplace(const std::string& from, const std::string& to,
                    RenameDurability durability) {
  if (Error err = CheckPathHasNoNul("rename", from + " " + to)) return err;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoError("rename " + from + " " + to, errno);
  }
  if (durability == RenameDurability::kProcessCrash) return {};
  return SyncDirectory(DirName(to));
}

Error TryRenameReplace(const std::string& from, const std::string& to) {
  // POSIX renames are never refused because another program has a file open.
  return RenameReplace(from, to);
}

bool AliasForReplacement(const std::string& path, const std::string& alias) {
  if (CheckPathHasNoNul("link", path + " " + alias)) return false;
  return ::link(path.c_str(), alias.c_str()) == 0;
}

Error RemoveFile(const std::string& path) {
  if (Error err = CheckPathHasNoNul("remove", path)) return err;
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
  return {};
}

Error MakeDirs(const std::string& path) {
  if (Error err = CheckPathHasNoNul("mkdir", path)) return err;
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
  if (Error err = CheckPathHasNoNul("open", path)) return err;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (dir == nullptr) return ErrnoError("open " + path, errno);
  std::vector<DirEntry> entries;
  while (struct dirent* entry = ::readdir(dir.get())) {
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
  return entries;
}

namespace {

// The error of an operation on a File that is not open.
Error NotOpen(std::string_view op, const std::string& path) {
  return ErrnoError(std::string(op) + " " + path, EBADF);
}

}  // namespace

File::File() = default;
File::~File() = default;
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;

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
      // O_EXCL alone already fails on a link; O_NOFOLLOW says so.
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
  }
  if (Error err = CheckPathHasNoNul("open", path)) return err;
  ScopedFd fd(::open(path.c_str(), flags, permissions));
  if (!fd.valid()) return ErrnoError("open " + path, errno);
  File file;
  file.native_ = std::make_unique<Native>(Native{std::move(fd)});
  file.path_ = path;
  return file;
}

bool File::is_open() const { return native_ != nullptr; }

Error File::Write(std::string_view data) {
  if (!is_open()) return NotOpen("write", path_);
  while (!data.empty()) {
    ssize_t n = ::write(native_->fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> File::Read(char* buffer, size_t size) {
  if (!is_open()) return NotOpen("read", path_);
  for (;;) {
    ssize_t n = ::read(native_->fd.get(), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoError("read " + path_, errno);
  }
}

Result<int64_t> File::Size() {
  if (!is_open()) return NotOpen("stat", path_);
  struct stat st;
  if (::fstat(native_->fd.get(), &st) != 0) {
    return ErrnoError("stat " + path_, errno);
  }
  return static_cast<int64_t>(st.st_size);
}

Error File::Sync() {
  if (!is_open()) return NotOpen("sync", path_);
  if (::fsync(native_->fd.get()) != 0)
    return ErrnoError("sync " + path_, errno);
  return {};
}

Result<bool> File::IsAtPath() {
  if (!is_open()) return NotOpen("stat", path_);
  struct stat open_file;
  if (::fstat(native_->fd.get(), &open_file) != 0) {
    return ErrnoError("stat " + path_, errno);
  }
  // Deleted, and no other name left.
  if (open_file.st_nlink == 0) return false;
  struct stat named;
  if (::stat(path_.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return ErrnoError("stat " + path_, errno);
  }
  return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

Error File::Close() {
  if (!is_open()) return {};
  // The descriptor is released whatever close reports: retrying a close
  // could close a descriptor another thread has been given since.
  int fd = native_->fd.Release();
  native_.reset();
  if (::close(fd) != 0) return ErrnoError("close " + path_, errno);
  return {};
}

}  // namespace zorvane
