#include "core/logging/rotating_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace zorvane {
namespace {

constexpr std::string_view kGzipSuffix = ".gz";
// Digits where the layout has 'd'; every other character is literal.
constexpr std::string_view kBackupTimeLayout = "dddd-dd-ddTdd-dd-dd.ddd";

// "core.log" gives "core-"; a name without an extension gives "name-".
std::string BackupPrefixOf(const std::string& path) {
  std::string name = BaseName(path);
  size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + "-";
}

// "core.log" gives ".log"; a name without an extension gives "".
std::string BackupExtensionOf(const std::string& path) {
  std::string name = BaseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

struct Backup {
  std::string name;
  WallTime time;
};

// The time in a backup's file name, or nullopt when `name` is not a backup:
// prefix, a time in the backup layout, the extension and an optional ".gz".
std::optional<WallTime> BackupTimeOf(std::string_view name,
                                     std::string_view prefix,
                                     std::string_view extension) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string compressed_suffix = std::string(extension) + ".gz";
  size_t suffix_length = 0;
  if (EndsWith(name, compressed_suffix)) {
    suffix_length = compressed_suffix.size();
  } else if (EndsWith(name, extension)) {
    suffix_length = extension.size();
  } else {
    return std::nullopt;
  }
  if (name.size() < prefix.size() + suffix_length) return std::nullopt;
  return ParseBackupTime(
      name.substr(prefix.size(), name.size() - prefix.size() - suffix_length));
}

// Ends a deflate stream on every path out of GzipCopy.
class DeflateStream {
 public:
  DeflateStream() = default;
  ~DeflateStream() {
    if (initialized_) deflateEnd(&stream_);
  }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  bool Init() {
    // windowBits 15 + 16 asks zlib for a gzip header and trailer.
    initialized_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                                15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return initialized_;
  }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool initialized_ = false;
};

// Writes the gzip form of everything `in` has left to `out`.
Error GzipCopy(File& in, File& out) {
  DeflateStream deflater;
  if (!deflater.Init()) {
    return Error::Msg("gzip " + out.path() + ": can't start compression");
  }
  z_stream* stream = deflater.get();
  std::vector<char> input(64 * 1024);
  std::vector<char> output(64 * 1024);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    Result<size_t> n = in.Read(input.data(), input.size());
    if (!n.ok()) return n.error();
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream->next_in = reinterpret_cast<Bytef*>(input.data());
    stream->avail_in = static_cast<uInt>(*n);
    do {
      stream->next_out = reinterpret_cast<Bytef*>(output.data());
      stream->avail_out = static_cast<uInt>(output.size());
      if (deflate(stream, flush) == Z_STREAM_ERROR) {
        return Error::Msg("gzip " + out.path() + ": compression failed");
      }
      size_t produced = output.size() - stream->avail_out;
      if (Error err = out.Write(std::string_view(output.data(), produced))) {
        return err;
      }
    } while (stream->avail_out == 0);
  }
  return {};
}

// Writes the gzip form of `source` to `target` with the source's
// permissions, then deletes the source. On failure a partly written target is
// deleted and the source stays.
Error CompressFile(const std::string& source, const std::string& target) {
  Result<FileInfo> info = StatFile(source);
  if (!info.ok()) return info.error();
  Result<File> in = File::Open(source, File::Mode::kRead);
  if (!in.ok()) return in.error();
  // The source is deleted only after its target was completely written, so a
  // target that already exists is what an interrupted pass left behind: the
  // source is the complete copy and replaces it. Deleting first lets the new
  // target get the source's permissions.
  if (Error err = RemoveFile(target); err && !err.Is(ErrorKind::kNotFound)) {
    return err;
  }
  Result<File> out =
      File::Open(target, File::Mode::kCreateExclusive, info->permissions);
  if (!out.ok()) return out.error();
  Error err = GzipCopy(*in, *out);
  if (!err) err = out->Sync();
  if (!err) err = out->Close();
  if (err) {
    out->Close().Ignore();
    RemoveFile(target).Ignore();
    return err;
  }
  in->Close().Ignore();
  return RemoveFile(source);
}

int ParseDigits(std::string_view text, size_t pos, size_t count) {
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string FormatBackupTime(WallTime time) {
  using namespace std::chrono;
  auto millis = floor<milliseconds>(time);
  auto day = floor<days>(millis);
  year_month_day date{day};
  hh_mm_ss<milliseconds> clock_time{millis - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d-%02d-%02d.%03d",
                static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()),
                static_cast<int>(clock_time.hours().count()),
                static_cast<int>(clock_time.minutes().count()),
                static_cast<int>(clock_time.seconds().count()),
                static_cast<int>(clock_time.subseconds().count()));
  return text;
}

std::optional<WallTime> ParseBackupTime(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != kBackupTimeLayout.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kBackupTimeLayout[i] == 'd' ? !digit
                                    : text[i] != kBackupTimeLayout[i]) {
      return std::nullopt;
    }
  }
  year_month_day date{year{ParseDigits(text, 0, 4)},
                      month{static_cast<unsigned>(ParseDigits(text, 5, 2))},
                      day{static_cast<unsigned>(ParseDigits(text, 8, 2))}};
  int hour = ParseDigits(text, 11, 2);
  int minute = ParseDigits(text, 14, 2);
  int second = ParseDigits(text, 17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  sys_time<milliseconds> time = sys_days(date) + hours(hour) + minutes(minute) +
                                seconds(second) +
                                milliseconds(ParseDigits(text, 20, 3));
  // A nanosecond system clock spans only the years 1677 to 2262; converting a
  // time beyond that would overflow.
  if (time < time_point_cast<milliseconds>(WallTime::min()) ||
      time > time_point_cast<milliseconds>(WallTime::max())) {
    return std::nullopt;
  }
  return time_point_cast<WallTime::duration>(time);
}

RotatingWriter::RotatingWriter(RotatingWriterSettings settings, Clock& clock)
    : settings_(std::move(settings)),
      clock_(clock),
      backup_prefix_(BackupPrefixOf(settings_.path)),
      backup_extension_(BackupExtensionOf(settings_.path)),
      directory_(DirName(settings_.path)) {}

RotatingWriter::~RotatingWriter() {
  std::thread thread;
  {
    MutexLock lock(cleanup_mu_);
    stopping_ = true;
    cleanup_cv_.NotifyAll();
    thread = std::move(cleanup_thread_);
  }
  if (thread.joinable()) thread.join();
}

Error RotatingWriter::Write(std::string_view line) {
  const int64_t length = static_cast<int64_t>(line.size());
  if (length > settings_.max_size) {
    return Error::Msg("write length " + std::to_string(length) +
                      " exceeds maximum file size " +
                      std::to_string(settings_.max_size));
  }
  MutexLock lock(mu_);
  const MonoTime now = clock_.Now();
  closeIfRenamedOrDeleted(now);
  if (!file_.is_open()) {
    if (Error err = openExistingOrNew(length, now)) return err;
  }
  if (size_ + length > settings_.max_size && now >= next_rotation_try_) {
    if (Error err = rotate(now)) return err;
  }
  if (Error err = file_.Write(line)) {
    // Part of the line may have reached the file; keep the count true to it.
    if (Result<int64_t> size = file_.Size(); size.ok()) size_ = *size;
    return err;
  }
  size_ += length;
  return {};
}

void RotatingWriter::WaitForCleanup() {
  MutexLock lock(cleanup_mu_);
  cleanup_cv_.Wait(cleanup_mu_, [this]() REQUIRES(cleanup_mu_) {
    return stopping_ || (!cleanup_requested_ && !cleanup_running_);
  });
}

void RotatingWriter::closeIfRenamedOrDeleted(MonoTime now) {
  if (!file_.is_open() || now < next_name_check_) return;
  next_name_check_ = now + kNameCheckInterval;
  // A check that fails tells nothing; the file stays in use.
  if (Result<bool> at_path = file_.IsAtPath(); at_path.ok() && !*at_path) {
    file_.Close().Ignore();
  }
}

Error RotatingWriter::openExistingOrNew(int64_t line_length, MonoTime now) {
  requestCleanup();
  Result<FileInfo> info = StatFile(settings_.path);
  if (!info.ok()) {
    if (info.error().Is(ErrorKind::kNotFound)) return createNew(0600, now);
    return info.error().Wrap("error getting log file info");
  }
  uint32_t permissions = info->permissions;
  // Opening rotates already when the line would exactly fill the file; an
  // open file rotates only when the line would overfill it. A rotation that
  // cannot rename the file appends to it as an open file would.
  if (info->size + line_length >= settings_.max_size &&
      now >= next_rotation_try_) {
    if (!moveToBackup(&permissions)) {
      if (Error err = createNew(permissions, now)) return err;
      requestCleanup();
      return {};
    }
    next_rotation_try_ = now + kRotationRetryInterval;
  }
  Result<File> file = File::Open(settings_.path, File::Mode::kAppend);
  if (!file.ok()) {
    // A file that cannot be appended to is moved aside as a backup.
    if (Error err = moveToBackup(&permissions)) return err;
    return createNew(permissions, now);
  }
  file_ = std::move(*file);
  size_ = info->size;
  next_name_check_ = now + kNameCheckInterval;
  return {};
}

Error RotatingWriter::rotate(MonoTime now) {
  uint32_t permissions = 0600;
  if (moveToBackup(&permissions)) {
    // Nothing is lost: the open file takes the line, and a later one tries
    // again.
    next_rotation_try_ = now + kRotationRetryInterval;
    return {};
  }
  // The descriptor is released even when closing reports an error, and the
  // new file is what matters now.
  file_.Close().Ignore();
  if (Error err = createNew(permissions, now)) return err;
  requestCleanup();
  return {};
}

Error RotatingWriter::moveToBackup(uint32_t* permissions) {
  if (Error err = MakeDirs(directory_)) {
    return err.Wrap("can't make directories for new logfile");
  }
  Result<FileInfo> info = StatFile(settings_.path);
  if (!info.ok()) return {};
  *permissions = info->permissions;
  // A single attempt: on Windows a retry would hold every logging thread
  // for seconds, while the next line after the retry interval is as good a
  // time. A rename that could not be synced has still happened.
  Error err = TryRenameReplace(settings_.path, backupPath(clock_.WallNow()));
  if (err && !err.Is(ErrorKind::kNotDurable)) {
    return err.Wrap("can't rename log file");
  }
  return {};
}

Error RotatingWriter::createNew(uint32_t permissions, MonoTime now) {
  if (Error err = MakeDirs(directory_)) {
    return err.Wrap("can't make directories for new logfile");
  }
  Result<File> file =
      File::Open(settings_.path, File::Mode::kCreateTruncate, permissions);
  if (!file.ok()) return file.error().Wrap("can't open new logfile");
  file_ = std::move(*file);
  size_ = 0;
  next_name_check_ = now + kNameCheckInterval;
  return {};
}

std::string RotatingWriter::backupPath(WallTime time) const {
  return JoinPath(directory_,
                  backup_prefix_ + FormatBackupTime(time) + backup_extension_);
}

void RotatingWriter::requestCleanup() {
  std::thread finished;
  {
    MutexLock lock(cleanup_mu_);
    if (stopping_) return;
    cleanup_requested_ = true;
    // A thread still there looks for requests before it leaves.
    if (cleanup_thread_live_) return;
    // One that has left is joined, at once, outside the lock.
    finished = std::move(cleanup_thread_);
    Result<std::thread> thread =
        StartThread("log-cleanup", [this] { cleanupLoop(); });
    if (thread.ok()) {
      cleanup_thread_ = std::move(thread).value();
      cleanup_thread_live_ = true;
    } else {
      // The next rotation asks again.
      cleanup_requested_ = false;
      cleanup_cv_.NotifyAll();
    }
  }
  if (finished.joinable()) finished.join();
}

void RotatingWriter::cleanupLoop() {
  for (;;) {
    {
      MutexLock lock(cleanup_mu_);
      if (stopping_ || !cleanup_requested_) {
        // Nothing more to do: the thread leaves, and the next request
        // starts another.
        cleanup_running_ = false;
        cleanup_thread_live_ = false;
        cleanup_cv_.NotifyAll();
        return;
      }
      // Requests made from here on ask for one more pass after this one.
      cleanup_requested_ = false;
      cleanup_running_ = true;
    }
    cleanupOnce();
  }
}

void RotatingWriter::cleanupOnce() {
  // Errors are dropped throughout: the clean-up has nobody to report to, and
  // logging them would write to the file it is cleaning up after.
  Result<std::vector<DirEntry>> entries = ListDir(directory_);
  if (!entries.ok()) return;
  std::vector<Backup> backups;
  for (DirEntry& entry : *entries) {
    if (!entry.is_regular) continue;
    std::optional<WallTime> time =
        BackupTimeOf(entry.name, backup_prefix_, backup_extension_);
    if (time) backups.push_back({std::move(entry.name), *time});
  }
  std::stable_sort(
      backups.begin(), backups.end(),
      [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> kept;
  std::vector<Backup> removed;
  std::set<std::string> seen;
  const WallTime cutoff = clock_.WallNow() - settings_.max_age;
  for (Backup& backup : backups) {
    std::string_view plain_name = backup.name;
    if (EndsWith(plain_name, kGzipSuffix)) {
      plain_name.remove_suffix(kGzipSuffix.size());
    }
    seen.emplace(plain_name);
    bool too_many = settings_.max_backups > 0 &&
                    seen.size() > static_cast<size_t>(settings_.max_backups);
    bool too_old = settings_.max_age > std::chrono::seconds::zero() &&
                   backup.time < cutoff;
    (too_many || too_old ? removed : kept).push_back(std::move(backup));
  }

  for (const Backup& backup : removed) {
    RemoveFile(JoinPath(directory_, backup.name)).Ignore();
  }
  if (!settings_.compress) return;
  for (const Backup& backup : kept) {
    if (EndsWith(backup.name, kGzipSuffix)) continue;
    std::string source = JoinPath(directory_, backup.name);
    CompressFile(source, source + std::string(kGzipSuffix)).Ignore();
  }
}

}  // namespace zorvane
