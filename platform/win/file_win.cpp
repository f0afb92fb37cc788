#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/win/file_calls_win.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

// FileRenameInfoEx and the flags of its FILE_RENAME_INFO, which the headers
// declare only for newer _WIN32_WINNT values than the one we build for.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// FILE_RENAME_INFO with the flags word that FileRenameInfoEx reads where the
// older layout has ReplaceIfExists.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;  // in bytes
  WCHAR file_name[1];
};
static_assert(offsetof(RenameInfoEx, root_directory) ==
              offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfoEx, file_name) ==
              offsetof(FILE_RENAME_INFO, FileName));

// Whether `code`, from an operation that would delete or replace the file
// `path`, may mean that another program holds that file open. Access is also
// denied to a directory, which waiting cannot change. A file that was
// deleted while others hold it open cannot be read either, and frees its
// name once they close it.
bool MayBeHeldOpen(DWORD code, const std::wstring& path) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
    return true;
  }
  if (code != ERROR_ACCESS_DENIED) return false;
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Takes the read-only attribute off the file `path` after `code` refused to
// replace or delete it; true when it did, and the operation may be tried
// again at once. The Core's own files (a build an archive or a copy marked
// read-only) are replaced and deleted whatever that attribute says.
bool ClearedReadOnly(DWORD code, const std::wstring& path) {
  if (code != ERROR_ACCESS_DENIED) return false;
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  return ::SetFileAttributesW(path.c_str(),
                              attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

// Runs `attempt` (which returns a Win32 error code, 0 for success) until it
// succeeds, fails for a reason other than a busy file, or the retry budget is
// spent on `clock`; returns the last code. A wait is reported, as
// `operation`, once it ends.
template <typename Attempt, typename IsBusy>
DWORD RetryWhileBusy(Clock& clock, const std::string& operation,
                     const Attempt& attempt, const IsBusy& is_busy) {
  const MonoTime start = clock.Now();
  const MonoTime deadline = start + kBusyRetryBudget;
  Duration pause = kFirstBusyPause;
  DWORD busy_code = ERROR_SUCCESS;
  for (;;) {
    DWORD code = attempt();
    const bool busy = code != ERROR_SUCCESS && is_busy(code);
    const MonoTime now = clock.Now();
    if (!busy || now >= deadline) {
      if (busy_code != ERROR_SUCCESS) {
        HeldFileWait wait;
        wait.operation = operation;
        wait.code = busy ? code : busy_code;
        wait.waited_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
                .count();
        wait.succeeded = code == ERROR_SUCCESS;
        ReportHeldFileWait(wait);
      }
      return code;
    }
    busy_code = code;
    clock.Sleep(std::min<Duration>(pause, deadline - now));
    pause = std::min<Duration>(pause * 2, kLongestBusyPause);
  }
}

// Renames with POSIX semantics: the destination's name is replaced even
// while other programs that share delete access hold it open. Returns the
// system's error code; file systems and systems before Windows 10 1607 that
// lack it refuse with ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED or
// ERROR_INVALID_FUNCTION (Wine: ERROR_INVALID_PARAMETER).
DWORD PosixRename(const std::wstring& from, const std::wstring& to) {
  // The same choices as MoveFileExW: a link is renamed, not its target, and
  // a directory may be renamed too.
  ScopedHandle source(::CreateFileW(
      from.c_str(), DELETE | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!source.valid()) return ::GetLastError();
  std::wstring target = to;
  DWORD full_length = ::GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
  if (full_length > 0) {
    target.resize(full_length);
    full_length =
        ::GetFullPathNameW(to.c_str(), full_length, target.data(), nullptr);
    target.resize(full_length);
  }
  if (full_length == 0) target = to;
  const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::vector<std::byte> buffer(sizeof(RenameInfoEx) + name_bytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root_directory = nullptr;
  info->file_name_length = name_bytes;
  std::memcpy(info->file_name, target.data(), name_bytes);
  if (!::SetFileInformationByHandle(source.get(), kFileRenameInfoEx, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

DWORD MoveReplacing(const std::wstring& from, const std::wstring& to) {
  // Write-through only waits for the copy of a move across volumes; a
  // rename within one is made durable by the directory's flush.
  if (::MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

// Writes the directory's entries to the disk. Needs write access to the
// directory, which the Core's user has to its base directory.
DWORD FlushDirectory(const std::wstring& dir) {
  ScopedHandle handle(::CreateFileW(
      dir.c_str(), GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return ::GetLastError();
  if (!::FlushFileBuffers(handle.get())) return ::GetLastError();
  return ERROR_SUCCESS;
}

// One attempt at the replacing rename: with POSIX semantics where the system
// has them, else (and on any refusal of those) the classic move, whose error
// is the one reported. A read-only destination loses the attribute and the
// rename is tried once more.
DWORD RenameOnce(const FileCalls& calls, const std::wstring& from,
                 const std::wstring& to) {
  for (int attempt = 0;; ++attempt) {
    if (calls.posix_rename(from, to) == ERROR_SUCCESS) return ERROR_SUCCESS;
    DWORD code = calls.move_file(from, to);
    if (code == ERROR_SUCCESS || attempt > 0 || !ClearedReadOnly(code, to)) {
      return code;
    }
  }
}

Error RenameError(const std::string& from, const std::string& to, DWORD code) {
  return WinError("rename " + from + " " + to, code);
}

}  // namespace

struct File::Native {
  ScopedHandle handle;
};

Result<FileInfo> StatFile(const std::string& path) {
  if (Error err = CheckPathHasNoNul("stat", path)) return err;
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

Result<FileInfo> StatLink(const std::string& path) {
  Result<FileInfo> info = StatFile(path);
  if (!info.ok()) return info;
  // The attributes are the name's own: a link's, not its target's.
  DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return LastWinError("stat " + path);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info->is_link = true;
    info->is_regular = false;
  }
  return info;
}

namespace {

// What a build in the base directory may be: the system's, the
// administrators' and its owner's (the Core's user) to change, anyone's to
// read and run, no one else's.
std::wstring InstalledFileSddl(PSID owner) {
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(owner, &text)) {
    sddl += L"(A;;FA;;;" + std::wstring(text) + L")";
    ::LocalFree(text);
  }
  return sddl + L"(A;;0x1200a9;;;BU)";
}

// This process's user; an error when it cannot be read.
Error ProcessUser(std::vector<BYTE>& sid) {
  sid = TokenUserSid(::GetCurrentProcess());
  if (sid.empty()) return LastWinError("read this process's user");
  return {};
}

// Turns on a privilege this process holds; false when it holds none such.
bool EnablePrivilege(const wchar_t* name) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES,
                          &raw)) {
    return false;
  }
  ScopedHandle token(raw);
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) ||
      !::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr,
                               nullptr)) {
    return false;
  }
  return ::GetLastError() == ERROR_SUCCESS;
}

// Opens `path` itself, never what a link names, for `access`; a directory
// too, so that it can be told apart.
HANDLE OpenForSecurity(const std::wstring& path, DWORD access) {
  return ::CreateFileW(
      path.c_str(), access,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
}

}  // namespace

Error RestrictToOwner(const std::string& path) {
  if (Error err = CheckPathHasNoNul("stat", path)) return err;
  const std::wstring wide = Widen(path);
  constexpr DWORD kAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER;
  ScopedHandle file(OpenForSecurity(wide, kAccess));
  if (!file.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Its former owner kept everyone else out. Who may take ownership of
    // any file (LocalSystem, an administrator) takes it first; anyone else
    // installs what its owner could change anyway, as on other systems.
    if (!EnablePrivilege(SE_TAKE_OWNERSHIP_NAME)) return {};
    std::vector<BYTE> user;
    if (Error err = ProcessUser(user)) return err;
    ScopedHandle taken(OpenForSecurity(wide, WRITE_OWNER));
    if (!taken.valid()) return LastWinError("open " + path);
    PSID owner = user.data();
    DWORD code = ::SetSecurityInfo(taken.get(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION, owner, nullptr,
                                   nullptr, nullptr);
    if (code != ERROR_SUCCESS) return WinError("chown " + path, code);
    file.Reset(OpenForSecurity(wide, kAccess));
  }
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    return WinError("stat " + path, code);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return LastWinError("stat " + path);
  }
  if ((info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Error::Msg("stat " + path + ": not a regular file");
  }
  std::vector<BYTE> user;
  if (Error err = ProcessUser(user)) return err;
  PSID owner = user.data();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          InstalledFileSddl(owner).c_str(), SDDL_REVISION_1, &descriptor,
          nullptr)) {
    return LastWinError("ConvertStringSecurityDescriptorToSecurityDescriptor");
  }
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  DWORD code =
      ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                            PROTECTED_DACL_SECURITY_INFORMATION,
                        owner, nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  if (code != ERROR_SUCCESS) return WinError("chmod " + path, code);
  return {};
}

bool FileExists(const std::string& path) {
  if (CheckPathHasNoNul("stat", path)) return false;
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

FileCalls RealFileCalls() {
  FileCalls calls;
  calls.posix_rename = PosixRename;
  calls.move_file = MoveReplacing;
  calls.flush_directory = FlushDirectory;
  calls.clock = &RealClock();
  return calls;
}

Error RenameReplaceWith(const FileCalls& calls, const std::string& from,
                        const std::string& to, RenameDurability durability) {
  if (Error err = CheckPathHasNoNul("rename", from + " " + to)) return err;
  const std::wstring wide_from = Widen(from);
  const std::wstring wide_to = Widen(to);
  // A source held open without delete sharing gives a sharing violation;
  // access denied comes from the destination.
  DWORD code = RetryWhileBusy(
      *calls.clock, "rename " + from + " " + to,
      [&] { return RenameOnce(calls, wide_from, wide_to); },
      [&](DWORD failure) { return MayBeHeldOpen(failure, wide_to); });
  if (code != ERROR_SUCCESS) return RenameError(from, to, code);
  if (durability != RenameDurability::kPowerCut) return {};
  // Neither way of renaming promises that the new name is on the disk when
  // it returns (write-through covers only a move that copies), so the
  // directory is flushed, as on POSIX.
  const std::string dir = DirName(to);
  code = calls.flush_directory(Widen(dir));
  if (code == ERROR_SUCCESS) return {};
  return Error::Msg(WinError("sync directory " + dir, code).message(),
                    ErrorKind::kNotDurable, code);
}

Error RenameReplace(const std::string& from, const std::string& to,
                    RenameDurability durability) {
  return RenameReplaceWith(RealFileCalls(), from, to, durability);
}

Error TryRenameReplace(const std::string& from, const std::string& to) {
  if (Error err = CheckPathHasNoNul("rename", from + " " + to)) return err;
  DWORD code = RenameOnce(RealFileCalls(), Widen(from), Widen(to));
  if (code != ERROR_SUCCESS) return RenameError(from, to, code);
  return {};
}

bool AliasForReplacement(const std::string&, const std::string&) {
  // A running program's file may be renamed but no other file may take its
  // name (the name cannot be deleted while the image is mapped), so a second
  // name would not help: the caller moves the file.
  return false;
}

Error RemoveFileWith(const FileCalls& calls, const std::string& path) {
  if (Error err = CheckPathHasNoNul("remove", path)) return err;
  const std::wstring wide = Widen(path);
  DWORD code = RetryWhileBusy(
      *calls.clock, "remove " + path,
      [&]() -> DWORD {
        if (::DeleteFileW(wide.c_str())) return ERROR_SUCCESS;
        DWORD failure = ::GetLastError();
        if (!ClearedReadOnly(failure, wide)) return failure;
        return ::DeleteFileW(wide.c_str()) ? ERROR_SUCCESS : ::GetLastError();
      },
      [&](DWORD failure) {
        return failure != ERROR_LOCK_VIOLATION && MayBeHeldOpen(failure, wide);
      });
  if (code != ERROR_SUCCESS) return WinError("remove " + path, code);
  return {};
}

Error RemoveFile(const std::string& path) {
  return RemoveFileWith(RealFileCalls(), path);
}

Error MakeDirs(const std::string& path) {
  if (Error err = CheckPathHasNoNul("mkdir", path)) return err;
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
  if (Error err = CheckPathHasNoNul("open", path)) return err;
  WIN32_FIND_DATAW data;
  std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> find(
      ::FindFirstFileW(Widen(JoinPath(path, "*")).c_str(), &data), ::FindClose);
  if (find.get() == INVALID_HANDLE_VALUE) {
    find.release();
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
  } while (::FindNextFileW(find.get(), &data));
  return entries;
}

namespace {

// The error of an operation on a File that is not open.
Error NotOpen(std::string_view op, const std::string& path) {
  return WinError(std::string(op) + " " + path, ERROR_INVALID_HANDLE);
}

// The identity of an open file: its volume and its id on the volume.
Result<FILE_ID_INFO> FileIdOf(HANDLE handle, const std::string& path) {
  FILE_ID_INFO id;
  if (!::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    return LastWinError("stat " + path);
  }
  return id;
}

}  // namespace

File::File() = default;
File::~File() = default;
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;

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
      // Fails on any existing name, a link included: nothing is followed.
      disposition = CREATE_NEW;
      break;
  }
  if (Error err = CheckPathHasNoNul("open", path)) return err;
  // Share delete and write so that a reader never blocks a rename of the
  // file it reads (the log's rotation, the state file's replacement). Others
  // may therefore delete or rename a file we hold: IsAtPath tells.
  ScopedHandle handle(
      ::CreateFileW(Widen(path).c_str(), access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return LastWinError("open " + path);
  File file;
  file.native_ = std::make_unique<Native>(Native{std::move(handle)});
  file.path_ = path;
  return file;
}

bool File::is_open() const { return native_ != nullptr; }

Error File::Write(std::string_view data) {
  if (!is_open()) return NotOpen("write", path_);
  while (!data.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(native_->handle.get(), data.data(), chunk, &written,
                     nullptr)) {
      return LastWinError("write " + path_);
    }
    data.remove_prefix(written);
  }
  return {};
}

Result<size_t> File::Read(char* buffer, size_t size) {
  if (!is_open()) return NotOpen("read", path_);
  DWORD read = 0;
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(native_->handle.get(), buffer, chunk, &read, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return LastWinError("read " + path_);
  }
  return static_cast<size_t>(read);
}

Result<int64_t> File::Size() {
  if (!is_open()) return NotOpen("stat", path_);
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(native_->handle.get(), &size)) {
    return LastWinError("stat " + path_);
  }
  return static_cast<int64_t>(size.QuadPart);
}

Error File::Sync() {
  if (!is_open()) return NotOpen("sync", path_);
  if (!::FlushFileBuffers(native_->handle.get())) {
    return LastWinError("sync " + path_);
  }
  return {};
}

Result<bool> File::IsAtPath() {
  if (!is_open()) return NotOpen("stat", path_);
  // Deleted by another program while we hold it: the name stays until the
  // last handle closes, but the file is no longer what the name will give.
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(native_->handle.get(), FileStandardInfo,
                                      &standard, sizeof standard)) {
    return LastWinError("stat " + path_);
  }
  if (standard.DeletePending) return false;
  Result<FILE_ID_INFO> open_id = FileIdOf(native_->handle.get(), path_);
  if (!open_id.ok()) return open_id.error();
  // No access is asked for, so no program's sharing mode can refuse this.
  ScopedHandle named(::CreateFileW(
      Widen(path_).c_str(), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!named.valid()) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return false;
    }
    return WinError("stat " + path_, code);
  }
  Result<FILE_ID_INFO> named_id = FileIdOf(named.get(), path_);
  if (!named_id.ok()) return named_id.error();
  return open_id->VolumeSerialNumber == named_id->VolumeSerialNumber &&
         std::memcmp(&open_id->FileId, &named_id->FileId,
                     sizeof open_id->FileId) == 0;
}

Error File::Close() {
  if (!is_open()) return {};
  // The handle is released whatever CloseHandle reports.
  HANDLE handle = native_->handle.Release();
  native_.reset();
  if (!::CloseHandle(handle)) return LastWinError("close " + path_);
  return {};
}

}  // namespace zorvane
