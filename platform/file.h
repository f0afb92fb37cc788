#ifndef ZORVANE_PLATFORM_FILE_H_
#define ZORVANE_PLATFORM_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zorvane {

// Paths are UTF-8 text; the Windows backend converts at the edge. Errors of
// file operations read "OP PATH: system message" ("rename SRC DST: ...").
// A path holding a NUL byte is refused by every operation here with
// "OP PATH: path contains a NUL byte" (the NUL shown as \0): the system would
// read it only up to the NUL and act on another file.

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr std::string_view kExeSuffix = "";
#endif

// Joins with the platform's separator and cleans the result the way the
// platform's path functions do (no doubled separators, no "." elements).
std::string JoinPath(std::string_view dir, std::string_view name);
// The path without its last element ("." when there is none).
std::string DirName(std::string_view path);
// The last element of the path.
std::string BaseName(std::string_view path);

// Whether `path` names a file without regard to a working directory: it
// starts at "/" on POSIX; at a drive's root ("C:\") or with "\\" (a UNC or
// device path) on Windows, where "C:x" and "\x" are not absolute.
bool IsAbsolutePath(std::string_view path);

// The NUL refusal above for `path`, or success when it holds none.
Error CheckPathHasNoNul(std::string_view op, std::string_view path);

struct FileInfo {
  int64_t size = 0;
  bool is_regular = false;
  bool is_directory = false;
  // A symbolic link (a reparse point on Windows); only StatLink sees one.
  bool is_link = false;
  // Permission bits on POSIX (0644 style); 0 on Windows.
  uint32_t permissions = 0;
};

// The file's attributes; kNotFound when it does not exist.
Result<FileInfo> StatFile(const std::string& path);
// The attributes of `path` itself: a final symbolic link (reparse point) is
// not followed but reported as is_link. kNotFound when nothing has the name.
Result<FileInfo> StatLink(const std::string& path);
// True when the file's attributes can be read; any failure counts as absence.
bool FileExists(const std::string& path);

// Makes the regular file `path` belong to this process's effective user and
// group and writable by no one else (group and other write bits cleared, the
// rest kept). A link is never followed: it, and anything but a regular file,
// is refused. `path` must lie in a directory that no other user can write.
// A process that is not root and may not give the file away leaves it as it
// is, without an error. Needs no free descriptor. On Windows the owner
// becomes this process's user and the ACL, no longer inherited, lets only
// the system, the administrators and that owner change the file and
// everyone read and run it; ownership is taken first where the former owner
// shut this process out and it may take ownership of any file.
Error RestrictToOwner(const std::string& path);

// Reads the whole file. Errors read "open PATH: ..." or "read PATH: ...".
Result<std::string> ReadWholeFile(const std::string& path);

// How far a rename must reach before RenameReplace returns.
enum class RenameDurability {
  // It survives a power failure: on POSIX the directory is synced after it.
  kPowerCut,
  // Every process sees it at once, and it outlives the caller's crash, but a
  // power failure may bring back the file it replaced. Costs no sync.
  kProcessCrash,
};

// Renames `from` to `to`, replacing an existing destination in one step, and
// makes the rename as durable as `durability` asks (Windows writes the move
// through either way: its file system logs the rename). Never copies. The
// rename never makes `from`'s data durable: a caller that needs `to` whole
// after a power failure syncs the file before.
//
// Errors: when the rename fails, "rename FROM TO: ..." with the system's kind,
// and nothing has changed. When the rename took effect but the directory could
// not be synced, "sync directory DIR: ..." of kind kNotDurable: `to` holds the
// new file now, but a power failure may still undo the rename. Callers that
// can live with that treat kNotDurable as success.
//
// On Windows another program holding either file open (a backup agent, an
// indexer, a virus scanner) makes the system refuse the rename with error 5,
// 32 or 33; such refusals are retried with growing pauses for up to 30
// seconds before the last one is returned, and the wait is told to the
// HeldFileReporter; a refusal that waiting cannot change (the destination is
// a directory) returns at once, but a destination that is a running program
// looks held and costs the whole wait. A read-only destination loses that
// attribute and is replaced. Where the system offers it, the rename uses
// POSIX semantics, so that a destination held open by a program that shares
// delete access is replaced at once. With kPowerCut the directory is flushed
// after the rename, as on POSIX: a failed flush is kNotDurable.
Error RenameReplace(const std::string& from, const std::string& to,
                    RenameDurability durability = RenameDurability::kPowerCut);

// RenameReplace with a single attempt: fails at once, with the system's
// error, while another program holds either file on Windows. For callers that
// have a better time to try again than now (the log's rotation).
Error TryRenameReplace(const std::string& from, const std::string& to);

// Gives the file `path` the further name `alias` (which must not exist yet),
// where the system then lets the name `path` be replaced by RenameReplace
// even while the file runs as a program: POSIX, by a hard link. Returns
// false, having changed nothing, where it does not (Windows keeps a running
// program's name from being replaced) or the link cannot be made; the
// caller then moves the file instead. Durable with the next RenameReplace
// in the same directory.
bool AliasForReplacement(const std::string& path, const std::string& alias);

// Deletes a file. "remove PATH: ..."; kNotFound when it did not exist. On
// Windows a file another program holds open (errors 5 and 32) is retried for
// up to 30 seconds, as in RenameReplace, and a read-only file loses that
// attribute and is deleted.
Error RemoveFile(const std::string& path);

// A wait of RenameReplace or RemoveFile for another program to let go of a
// file (Windows only).
struct HeldFileWait {
  std::string operation;  // "rename FROM TO" or "remove PATH"
  uint32_t code = 0;      // the system's refusal that was waited out
  int64_t waited_ms = 0;
  bool succeeded = false;  // false: gave up, the refusal is returned
};
// Receives every such wait once it has ended, on the thread that waited,
// which may hold any of the caller's locks: a receiver must not block on one.
// Set before other threads use files; none by default.
using HeldFileReporter = void (*)(const HeldFileWait& wait);
void SetHeldFileReporter(HeldFileReporter reporter);
void ReportHeldFileWait(const HeldFileWait& wait);

// Creates the directory and its parents (permissions 0755 on POSIX).
Error MakeDirs(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_regular = false;
};
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// An open file that owns its descriptor or handle.
class File {
 public:
  enum class Mode {
    kRead,            // existing file, read only
    kCreateTruncate,  // write only, created when missing, truncated
    kAppend,          // write only, existing file, appending
    // Write only, must not exist yet: a name taken by anything, a symbolic
    // link included, is refused (never followed).
    kCreateExclusive,
  };

  File();
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // `permissions` applies to a file that is created (POSIX only).
  static Result<File> Open(const std::string& path, Mode mode,
                           uint32_t permissions = 0644);

  bool is_open() const;
  // Writes all of `data`; "write PATH: ...".
  Error Write(std::string_view data);
  // Reads up to `size` bytes; 0 at the end of the file.
  Result<size_t> Read(char* buffer, size_t size);
  Result<int64_t> Size();
  // Flushes to the disk (fsync / FlushFileBuffers).
  Error Sync();
  // Whether path() still names this open file: false once the file has been
  // deleted (on Windows also while the deletion waits for open handles to
  // close), or renamed away, whether or not another file has taken the name
  // since. An error when the name can be read but not compared.
  Result<bool> IsAtPath();
  Error Close();
  const std::string& path() const { return path_; }

 private:
  // The descriptor or handle, in the platform's owning type; null when the
  // file is closed. Kept out of this header so that it stays free of the
  // systems' headers.
  struct Native;
  std::unique_ptr<Native> native_;
  std::string path_;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_FILE_H_
