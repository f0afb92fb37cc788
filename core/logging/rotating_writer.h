#ifndef ZORVANE_CORE_LOGGING_ROTATING_WRITER_H_
#define ZORVANE_CORE_LOGGING_ROTATING_WRITER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/logging/log_sink.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/mutex.h"

namespace zorvane {

struct RotatingWriterSettings {
  // The live log file, e.g. JoinPath(base_dir, "core.log"). Backups live
  // beside it and are named after it: "core.log" rotates to
  // "core-2026-12-16T07-05-09.123.log".
  std::string path;
  // A line that would take the open file past this many bytes goes to a new
  // file (when the existing file is first opened: a line that would fill it
  // exactly, too); a single line longer than this is refused.
  int64_t max_size = 5 * 1024 * 1024;
  // Backups kept, newest first; a compressed and a plain copy of the same
  // backup count once. 0 keeps every backup.
  int max_backups = 10;
  // Backups whose name holds a time older than this are deleted. Zero keeps
  // backups whatever their age.
  std::chrono::seconds max_age = std::chrono::days(30);
  // Whether the clean-up gzips backups.
  bool compress = true;
};

// The UTC time of `time` in the layout of backup names,
// "2026-12-16T07-05-09.123" (truncated to the millisecond).
std::string FormatBackupTime(WallTime time);
// Reads a time written by FormatBackupTime; nullopt for any other text,
// including dates and times that do not exist (month 13, February 30) and
// times that WallTime cannot hold.
std::optional<WallTime> ParseBackupTime(std::string_view text);

// A log sink that writes to one file and rotates it by size. The file is
// opened by the first Write and then stays open; it is closed and replaced
// when a line would take it past the maximum size, and the old file is
// renamed to a backup named after the rotation's UTC time (from the clock's
// WallNow). A clean-up deletes the backups beyond the count and the age
// limits and compresses the rest, on a thread of its own that the first line
// and each rotation start and that ends once nothing is left to do: a writer
// at rest holds no thread.
//
// Two things can happen to the file behind the writer's back:
// - Another program deletes it, or renames it and perhaps puts another file
//   in its place. At most once per kNameCheckInterval (of the clock's Now) a
//   Write checks that the name still leads to the open file, and otherwise
//   reopens it by name, so that lines stop going to a file nobody will read.
// - Another program holds it open and keeps the rotation's rename from
//   happening (on Windows, a reader that does not share delete access). The
//   writer then keeps appending to the file, past the maximum size, and tries
//   the rotation again with the first line after kRotationRetryInterval.
class RotatingWriter final : public LogSink {
 public:
  // How often, at most, a Write checks that the open file still has its
  // name. A check costs two file-system queries, more than a whole line's
  // write (on Linux about 15 against 9 microseconds), so a burst of lines
  // pays for one check, and a line a second for each.
  static constexpr Duration kNameCheckInterval = std::chrono::seconds(1);
  // How long after a rotation that could not rename the file the next one is
  // tried.
  static constexpr Duration kRotationRetryInterval = std::chrono::seconds(1);

  // `clock` must outlive the writer. No file is touched until the first
  // Write.
  RotatingWriter(RotatingWriterSettings settings, Clock& clock);
  // Waits for a clean-up pass that has started; a request that is still
  // waiting is dropped (the next writer's first line asks for a new pass).
  // Closes the file.
  ~RotatingWriter() override;

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `line`, rotating first when it would not fit. Thread-safe. On
  // failure the line is lost, and the next call tries again. Errors:
  // "write length N exceeds maximum file size M", "can't make directories
  // for new logfile: ...", "can't rename log file: ..." (only when no file
  // is left to append to), "can't open new logfile: ...", "error getting log
  // file info: ...", or the file's own write error. A rotation that cannot
  // rename the file is no error: the line is appended. Never waits for the
  // clean-up.
  Error Write(std::string_view line) override;

  // Blocks until no clean-up pass is running or requested. For callers that
  // need the directory settled: tests, and a shutdown that wants the last
  // backup compressed before the writer goes.
  void WaitForCleanup();

 private:
  // Closes the file when its name no longer leads to it, if a check is due.
  void closeIfRenamedOrDeleted(MonoTime now) REQUIRES(mu_);
  // Opens the existing file for appending, or rotates or creates it.
  Error openExistingOrNew(int64_t line_length, MonoTime now) REQUIRES(mu_);
  // Renames the open file to its backup name and starts a new one. When the
  // rename fails, the open file is kept and the rotation is put off.
  Error rotate(MonoTime now) REQUIRES(mu_);
  // Renames the file at the path, if there is one, to its backup name, and
  // reports the permissions that a new file takes over from it.
  Error moveToBackup(uint32_t* permissions) REQUIRES(mu_);
  // Creates a new, empty file and makes it the open one.
  Error createNew(uint32_t permissions, MonoTime now) REQUIRES(mu_);
  std::string backupPath(WallTime time) const;

  // Asks the clean-up thread for a pass; never blocks on a running one.
  void requestCleanup();
  // Body of the clean-up thread.
  void cleanupLoop();
  // One pass over the directory. Runs on the clean-up thread, without locks;
  // reads only the settings and the clock.
  void cleanupOnce();

  const RotatingWriterSettings settings_;
  Clock& clock_;
  // Derived from the file name once: "core-", ".log" and the directory.
  const std::string backup_prefix_;
  const std::string backup_extension_;
  const std::string directory_;

  Mutex mu_;
  File file_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
  MonoTime next_name_check_ GUARDED_BY(mu_) = MonoTime::min();
  // No rotation is tried before this time; set after one failed to rename.
  MonoTime next_rotation_try_ GUARDED_BY(mu_) = MonoTime::min();

  Mutex cleanup_mu_;
  CondVar cleanup_cv_;
  bool cleanup_requested_ GUARDED_BY(cleanup_mu_) = false;
  bool cleanup_running_ GUARDED_BY(cleanup_mu_) = false;
  bool stopping_ GUARDED_BY(cleanup_mu_) = false;
  // Whether cleanup_thread_ has yet to leave its loop; once it has, the
  // thread is only waiting to be joined.
  bool cleanup_thread_live_ GUARDED_BY(cleanup_mu_) = false;
  std::thread cleanup_thread_ GUARDED_BY(cleanup_mu_);
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_ROTATING_WRITER_H_
