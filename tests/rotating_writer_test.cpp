#include "core/logging/rotating_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "tests/support/manual_clock.h"
#include "tests/support/thread_count.h"
#include "tests/support/wait_until.h"

#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#endif

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int64_t kFiveMegabytes = 5'242'880;

WallTime Utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
             int ms = 0) {
  using namespace std::chrono;
  return WallTime(sys_days(year{y} / month{mo} / day{d}) + hours(h) +
                  minutes(mi) + seconds(s) + milliseconds(ms));
}

const WallTime kStart = Utc(2026, 12, 16, 7, 5, 9, 123);

// A wall clock that moves on by a step on each read, so that every rotation
// gets a backup name of its own. The timer, ticker and sleep are inert.
class SteppingWallClock final : public Clock {
 public:
  explicit SteppingWallClock(WallTime start) : wall_(start) {}

  MonoTime Now() override { return MonoTime(); }
  WallTime WallNow() override {
    MutexLock lock(mu_);
    WallTime now = wall_;
    wall_ += step_;
    return now;
  }
  std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()>) override {
    return std::make_shared<NeverFiringTimer>();
  }
  std::unique_ptr<Ticker> NewTicker(Duration) override {
    return std::make_unique<NeverTickingTicker>();
  }
  bool Sleep(Duration, ShutdownSignal*) override { return true; }

  // Makes every later WallNow return a time `step` after the previous one.
  void AdvanceOnEachRead(Duration step) {
    MutexLock lock(mu_);
    step_ = step;
  }

 private:
  class NeverFiringTimer final : public Timer {
   public:
    bool Stop() override { return !std::exchange(stopped_, true); }

   private:
    bool stopped_ = false;
  };
  class NeverTickingTicker final : public Ticker {
   public:
    bool Wait(ShutdownSignal*) override { return false; }
  };

  Mutex mu_;
  WallTime wall_ GUARDED_BY(mu_);
  Duration step_ GUARDED_BY(mu_) = Duration::zero();
};

std::string BackupName(WallTime time, bool compressed) {
  return "core-" + FormatBackupTime(time) + ".log" + (compressed ? ".gz" : "");
}

// `length` bytes of `fill`, ending in a line end.
std::string Line(size_t length, char fill = 'x') {
  std::string line(length - 1, fill);
  line += '\n';
  return line;
}

// Creates or replaces the file at `path`.
Error WriteFile(const std::string& path, const std::string& content) {
  Result<File> file = File::Open(path, File::Mode::kCreateTruncate);
  if (!file.ok()) return file.error();
  return file->Write(content);
}

// The contents of a gzip stream; nullopt when `data` is not one whole gzip
// stream.
std::optional<std::string> Gunzip(const std::string& data) {
  z_stream stream{};
  // 15 + 16: gzip only; a raw deflate or zlib stream is refused.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// A fresh directory per test, with the files a case needs, and a manual
// clock whose wall time starts at kStart.
class RotatingWriterTest : public ::testing::Test {
 protected:
  RotatingWriterTest() { clock_.SetWallTime(kStart); }

  void SetUp() override {
    std::random_device random;
    for (;;) {
      fs::path dir = fs::temp_directory_path() /
                     ("zorvane-rotating-" + std::to_string(random()));
      if (fs::create_directory(dir)) {
        dir_ = dir.string();
        break;
      }
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string PathOf(const std::string& name) const {
    return JoinPath(dir_, name);
  }

  RotatingWriterSettings Settings(int64_t max_size) const {
    RotatingWriterSettings settings;
    settings.path = PathOf("core.log");
    settings.max_size = max_size;
    return settings;
  }

  void Put(const std::string& name, const std::string& content) const {
    Error err = WriteFile(PathOf(name), content);
    ASSERT_FALSE(err) << err.message();
  }

  std::string Get(const std::string& name) const {
    Result<std::string> content = ReadWholeFile(PathOf(name));
    EXPECT_TRUE(content.ok()) << content.error().message();
    return content.ok() ? *content : std::string();
  }

  std::optional<std::string> GetGunzipped(const std::string& name) const {
    return Gunzip(Get(name));
  }

  // Names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  ManualClock clock_;
};

TEST(RotatingWriterBackupTimeTest, FormatsUtcToTheMillisecond) {
  struct Case {
    WallTime time;
    const char* text;
  };
  const Case cases[] = {
      {WallTime(), "1970-01-01T00-00-00.000"},
      {kStart, "2026-12-16T07-05-09.123"},
      // Finer parts are cut, not rounded.
      {kStart + microseconds(999), "2026-12-16T07-05-09.123"},
      {Utc(2024, 2, 29, 23, 59, 59, 999), "2024-02-29T23-59-59.999"},
      {Utc(1969, 12, 31, 23, 59, 59, 1), "1969-12-31T23-59-59.001"},
      {Utc(2199, 1, 2, 3, 4, 5, 6), "2199-01-02T03-04-05.006"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatBackupTime(c.time), c.text);
    std::optional<WallTime> parsed = ParseBackupTime(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, std::chrono::floor<milliseconds>(c.time)) << c.text;
  }
}

TEST(RotatingWriterBackupTimeTest, RefusesAnyOtherText) {
  const char* const texts[] = {
      "",
      "2026-12-16T07-05-09",       // no milliseconds
      "2026-12-16T07-05-09.12",    // two-digit milliseconds
      "2026-12-16T07-05-09.1234",  // four-digit milliseconds
      "2026-12-16 07-05-09.123",   // blank instead of T
      "2026-12-16T07:05:09.123",   // colons
      "2026-12-16T07-05-09,123",
      "+026-12-16T07-05-09.123",
      "2026-1a-16T07-05-09.123",
      "2026-13-16T07-05-09.123",  // no month 13
      "2026-00-16T07-05-09.123",
      "2026-12-00T07-05-09.123",
      "2025-02-29T07-05-09.123",  // not a leap year
      "2026-04-31T07-05-09.123",
      "2026-12-16T24-00-00.000",
      "2026-12-16T07-60-09.123",
      "2026-12-16T07-05-60.123",
      "notes",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(ParseBackupTime(text).has_value()) << text;
  }
}

TEST(RotatingWriterBackupTimeTest, FarTimesAreReadExactlyOrRefused) {
  // Whether WallTime reaches these years depends on the platform's clock.
  for (const char* text :
       {"0001-01-01T00-00-00.000", "9999-12-31T23-59-59.999"}) {
    std::optional<WallTime> parsed = ParseBackupTime(text);
    if (parsed) {
      EXPECT_EQ(FormatBackupTime(*parsed), text);
    }
  }
}

TEST_F(RotatingWriterTest, AppendsToAnExistingThreeMegabyteFile) {
  const std::string existing(3 * 1024 * 1024, 'a');
  Put("core.log", existing);
  RotatingWriterSettings settings;
  settings.path = PathOf("core.log");
  RotatingWriter writer(settings, clock_);

  ASSERT_FALSE(writer.Write("first\n"));
  ASSERT_FALSE(writer.Write("second\n"));
  writer.WaitForCleanup();

  EXPECT_EQ(Names(), std::vector<std::string>{"core.log"});
  EXPECT_EQ(Get("core.log"), existing + "first\nsecond\n");
}

#if defined(__linux__)
// A writer's clean-up runs on a thread of its own only while there is work:
// a Core at rest holds no thread for it.
TEST_F(RotatingWriterTest, TheCleanUpThreadLeavesWhenItsWorkIsDone) {
  // A runtime that starts a thread of its own with the process's first
  // thread (ThreadSanitizer's) has done so before the count is taken.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  RotatingWriterSettings settings;
  settings.path = PathOf("core.log");
  settings.max_size = 10;
  RotatingWriter writer(settings, clock_);
  EXPECT_EQ(ThreadCount(), before);
  ASSERT_FALSE(writer.Write("first\n"));  // the first line asks for a pass
  writer.WaitForCleanup();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(writer.Write("second\n"));  // a rotation: another pass
  writer.WaitForCleanup();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }));
  EXPECT_EQ(Names().size(), 2u);  // the new file and one backup
}
#endif

TEST_F(RotatingWriterTest, LineThatWouldPassTheLimitGoesToAFreshFile) {
  RotatingWriter writer(Settings(100), clock_);
  const std::string first = Line(60, 'a');
  const std::string second = Line(40, 'b');
  ASSERT_FALSE(writer.Write(first));
  // Exactly full: an open file rotates only when a line would overfill it.
  ASSERT_FALSE(writer.Write(second));
  writer.WaitForCleanup();
  EXPECT_EQ(Names(), std::vector<std::string>{"core.log"});

  const WallTime rotation = kStart + hours(1);
  clock_.SetWallTime(rotation);
  ASSERT_FALSE(writer.Write("c\n"));
  writer.WaitForCleanup();

  const std::string backup = BackupName(rotation, /*compressed=*/true);
  EXPECT_EQ(Names(), (std::vector<std::string>{backup, "core.log"}));
  EXPECT_EQ(Get("core.log"), "c\n");
  EXPECT_EQ(GetGunzipped(backup), first + second);
}

#if !defined(_WIN32)
// Sets the local time zone for one test, so that a local time shows.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};
#endif

TEST_F(RotatingWriterTest, BackupIsNamedAfterTheUtcTimeOfTheRotation) {
#if !defined(_WIN32)
  ScopedTimeZone zone("ZZZ-09:30");
#endif
  RotatingWriterSettings settings = Settings(15);
  settings.compress = false;
  RotatingWriter writer(settings, clock_);
  ASSERT_FALSE(writer.Write("old\n"));
  clock_.SetWallTime(Utc(2027, 1, 31, 23, 59, 58, 7) + microseconds(999));
  ASSERT_FALSE(writer.Write("the new line\n"));
  writer.WaitForCleanup();

  EXPECT_EQ(Names(), (std::vector<std::string>{
                         "core-2027-01-31T23-59-58.007.log", "core.log"}));
  EXPECT_EQ(Get("core-2027-01-31T23-59-58.007.log"), "old\n");
}

TEST_F(RotatingWriterTest, EleventhBackupDeletesTheOldestByTheTimeInItsName) {
  // Created newest first, so the oldest by name is the newest on disk.
  std::vector<std::string> backups;
  for (int i = 1; i <= 11; ++i) {
    backups.push_back(BackupName(kStart - hours(i), /*compressed=*/false));
    Put(backups.back(), "backup " + std::to_string(i) + "\n");
  }
  RotatingWriterSettings settings = Settings(100);
  settings.compress = false;
  RotatingWriter writer(settings, clock_);
  ASSERT_FALSE(writer.Write("hello\n"));
  writer.WaitForCleanup();

  std::vector<std::string> expected(backups.begin(), backups.end() - 1);
  expected.push_back("core.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
}

TEST_F(RotatingWriterTest, PlainAndCompressedCopiesOfOneBackupCountOnce) {
  RotatingWriterSettings settings = Settings(100);
  settings.compress = false;
  std::vector<std::string> kept = {
      BackupName(kStart - hours(1), /*compressed=*/false),
      BackupName(kStart - hours(1), /*compressed=*/true)};
  for (int i = 2; i <= 10; ++i) {
    kept.push_back(BackupName(kStart - hours(i), /*compressed=*/i % 2 == 0));
  }
  const std::string eleventh = BackupName(kStart - hours(11), true);
  for (const std::string& name : kept) Put(name, name);
  Put(eleventh, eleventh);

  RotatingWriter writer(settings, clock_);
  ASSERT_FALSE(writer.Write("hello\n"));
  writer.WaitForCleanup();

  kept.push_back("core.log");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Names(), kept);
}

TEST_F(RotatingWriterTest, DeletesBackupsMoreThanThirtyDaysOld) {
  struct Case {
    Duration age;
    bool kept;
  };
  const Case cases[] = {
      {hours(1), true},
      {days(29), true},
      {days(30), true},  // exactly the limit is not more than it
      {days(30) + milliseconds(1), false},
      {days(31), false},
      {days(400), false},
  };
  for (const Case& c : cases) {
    Put(BackupName(kStart - c.age, /*compressed=*/true), "old\n");
  }
  RotatingWriter writer(Settings(100), clock_);
  ASSERT_FALSE(writer.Write("hello\n"));
  writer.WaitForCleanup();

  for (const Case& c : cases) {
    std::string name = BackupName(kStart - c.age, /*compressed=*/true);
    EXPECT_EQ(FileExists(PathOf(name)), c.kept) << name;
  }
}

TEST_F(RotatingWriterTest, CompressesKeptBackupsAndReplacesALeftoverTwin) {
  const std::string plain = BackupName(kStart - hours(2), false);
  // A compression cut short: the .gz is partial, the .log complete.
  const std::string interrupted = BackupName(kStart - hours(1), false);
  const std::string partial_twin = BackupName(kStart - hours(1), true);
  const std::string plain_content = Line(5000, 'p');
  Put(plain, plain_content);
  Put(interrupted, "complete\n");
  Put(partial_twin, "\x1f\x8b truncated");

  RotatingWriter writer(Settings(100), clock_);
  ASSERT_FALSE(writer.Write("hello\n"));
  writer.WaitForCleanup();

  EXPECT_EQ(Names(),
            (std::vector<std::string>{BackupName(kStart - hours(2), true),
                                      partial_twin, "core.log"}));
  EXPECT_EQ(GetGunzipped(plain + ".gz"), plain_content);
  EXPECT_EQ(GetGunzipped(partial_twin), "complete\n");
}

TEST_F(RotatingWriterTest, KeepsTheSourceWhenCompressingFails) {
  const std::string plain = BackupName(kStart - hours(1), false);
  Put(plain, "keep me\n");
  // A directory where the .gz would go can be neither replaced nor written.
  ASSERT_TRUE(fs::create_directories(fs::path(PathOf(plain + ".gz")) / "x"));

  RotatingWriter writer(Settings(100), clock_);
  ASSERT_FALSE(writer.Write("hello\n"));
  writer.WaitForCleanup();

  EXPECT_EQ(Get(plain), "keep me\n");
  EXPECT_TRUE(fs::is_directory(PathOf(plain + ".gz")));
}

TEST_F(RotatingWriterTest, LeavesFilesThatAreNotBackupsAlone) {
  // Each would be deleted for its age if it were taken for a backup.
  const std::vector<std::string> others = {
      "core-notes.txt",
      "core-2000-13-01T00-00-00.000.log",
      "core-1999-02-29T00-00-00.000.log",
      "core-2000-01-01T24-00-00.000.log",
      "core-2000-01-01T00-00-00.log",
      "core-2000-01-01 00-00-00.000.log",
      "core-2000-01-01T00-00-00.000.txt",
      "core-2000-01-01T00-00-00.000.gz",
      "core-2000-01-01T00-00-00.000.log.bak",
      "core-2000-01-01T00-00-00.000.log.gz.gz",
      "core2000-01-01T00-00-00.000.log",
      "other-2000-01-01T00-00-00.000.log",
      "core-.log",
  };
  for (const std::string& name : others) Put(name, name);
  // Not a plain file, though named like the newest backup: counted, it would
  // push the one real recent backup out.
  const std::string directory = BackupName(kStart - hours(1), false);
  ASSERT_TRUE(fs::create_directory(PathOf(directory)));
  const std::string recent = BackupName(kStart - hours(2), true);
  const std::string too_old = BackupName(Utc(2000, 1, 1), true);
  Put(recent, "recent\n");
  Put(too_old, "old\n");

  RotatingWriterSettings settings = Settings(100);
  settings.max_backups = 1;
  RotatingWriter writer(settings, clock_);
  ASSERT_FALSE(writer.Write("hello\n"));
  writer.WaitForCleanup();

  EXPECT_FALSE(FileExists(PathOf(too_old)));
  EXPECT_EQ(Get(recent), "recent\n");
  for (const std::string& name : others) {
    EXPECT_EQ(Get(name), name);
  }
  EXPECT_TRUE(fs::is_directory(PathOf(directory)));
  EXPECT_EQ(Names().size(), others.size() + 3);
}

TEST_F(RotatingWriterTest, RefusesALineLongerThanTheMaximum) {
  struct Case {
    int64_t max_size;
    const char* error;
  };
  const Case cases[] = {
      {10, "write length 11 exceeds maximum file size 10"},
      {kFiveMegabytes,
       "write length 5242881 exceeds maximum file size 5242880"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_size);
    const std::string longest = Line(static_cast<size_t>(c.max_size));
    {
      RotatingWriter writer(Settings(c.max_size), clock_);
      Error err = writer.Write(Line(static_cast<size_t>(c.max_size) + 1));
      EXPECT_EQ(err.message(), c.error);
      EXPECT_TRUE(Names().empty());

      ASSERT_FALSE(writer.Write(longest));
      writer.WaitForCleanup();
    }
    EXPECT_EQ(Get("core.log"), longest);
    fs::remove(PathOf("core.log"));
  }
}

TEST_F(RotatingWriterTest, OpeningAFileTheLineWouldFillRotatesIt) {
  struct Case {
    int64_t existing;
    bool rotates;
  };
  const std::string line = Line(10);
  const Case cases[] = {
      {kFiveMegabytes - 11, false},
      {kFiveMegabytes - 10, true},
      {kFiveMegabytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    const std::string existing(static_cast<size_t>(c.existing), 'e');
    Put("core.log", existing);
    RotatingWriterSettings settings;
    settings.path = PathOf("core.log");
    settings.compress = false;
    {
      RotatingWriter writer(settings, clock_);
      ASSERT_FALSE(writer.Write(line));
      writer.WaitForCleanup();
    }
    const std::string backup = BackupName(kStart, /*compressed=*/false);
    if (c.rotates) {
      EXPECT_EQ(Names(), (std::vector<std::string>{backup, "core.log"}));
      EXPECT_EQ(Get(backup), existing);
      EXPECT_EQ(Get("core.log"), line);
      fs::remove(PathOf(backup));
    } else {
      EXPECT_EQ(Names(), std::vector<std::string>{"core.log"});
      EXPECT_EQ(Get("core.log"), existing + line);
    }
  }
}

TEST_F(RotatingWriterTest, OpenFileRotatesOnlyWhenTheLineWouldOverfillIt) {
  const std::string existing(static_cast<size_t>(kFiveMegabytes - 20), 'e');
  Put("core.log", existing);
  RotatingWriterSettings settings;
  settings.path = PathOf("core.log");
  settings.compress = false;
  RotatingWriter writer(settings, clock_);

  ASSERT_FALSE(writer.Write(Line(10, 'a')));
  ASSERT_FALSE(writer.Write(Line(10, 'b')));
  writer.WaitForCleanup();
  EXPECT_EQ(Names(), std::vector<std::string>{"core.log"});
  EXPECT_EQ(StatFile(PathOf("core.log"))->size, kFiveMegabytes);

  ASSERT_FALSE(writer.Write("c\n"));
  writer.WaitForCleanup();
  const std::string backup = BackupName(kStart, /*compressed=*/false);
  EXPECT_EQ(Names(), (std::vector<std::string>{backup, "core.log"}));
  EXPECT_EQ(Get(backup), existing + Line(10, 'a') + Line(10, 'b'));
  EXPECT_EQ(Get("core.log"), "c\n");
}

TEST_F(RotatingWriterTest, CreatesMissingDirectories) {
  RotatingWriterSettings settings = Settings(100);
  settings.path = JoinPath(PathOf("logs"), JoinPath("deeper", "core.log"));
  RotatingWriter writer(settings, clock_);
  ASSERT_FALSE(writer.Write("hello\n"));
  writer.WaitForCleanup();

  Result<std::string> content = ReadWholeFile(settings.path);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, "hello\n");
#if !defined(_WIN32)
  EXPECT_EQ(StatFile(PathOf("logs"))->permissions & 0777, 0755u);
  EXPECT_EQ(StatFile(DirName(settings.path))->permissions & 0777, 0755u);
#endif
}

TEST_F(RotatingWriterTest, ReportsWhyTheFileCouldNotBeOpened) {
  struct Case {
    const char* name;
    // Prepares the case's directory and returns the log file's path.
    std::function<std::string(const std::string& dir)> prepare;
    const char* error_prefix;
  };
  const std::vector<Case> cases = {
    {"parent is a regular file",
     [](const std::string& dir) {
       std::string blocker = JoinPath(dir, "blocker");
       EXPECT_FALSE(WriteFile(blocker, "not a directory"));
       return JoinPath(JoinPath(blocker, "logs"), "core.log");
     },
     "can't make directories for new logfile: "},
    {"log file is a directory, and its backup name is taken",
     [](const std::string& dir) {
       // Neither appended to nor moved aside: no file is left for the line.
       fs::create_directories(fs::path(dir) / "core.log" / "inside");
       fs::create_directories(fs::path(dir) / BackupName(kStart, false) /
                              "inside");
       return JoinPath(dir, "core.log");
     },
     "can't rename log file: "},
#if !defined(_WIN32)
    {"log file is a link into a missing directory",
     [](const std::string& dir) {
       std::string log = JoinPath(dir, "core.log");
       fs::create_symlink(fs::path(dir) / "missing" / "target", log);
       return log;
     },
     "can't open new logfile: "},
    {"log file is a link to itself",
     [](const std::string& dir) {
       std::string log = JoinPath(dir, "core.log");
       fs::create_symlink(log, log);
       return log;
     },
     "error getting log file info: "},
#endif
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string dir = PathOf("case" + std::to_string(i));
    ASSERT_FALSE(MakeDirs(dir));
    RotatingWriterSettings settings = Settings(100);
    settings.path = cases[i].prepare(dir);
    RotatingWriter writer(settings, clock_);

    Error err = writer.Write("lost\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(cases[i].error_prefix, 0), 0u)
        << err.message();
    // The writer stays closed and tries again with the next line.
    Error again = writer.Write("lost too\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again.message().rfind(cases[i].error_prefix, 0), 0u)
        << again.message();
    writer.WaitForCleanup();
  }
}

// Takes `name` in the directory with a directory that has something in it,
// which no rename can replace.
void BlockName(const std::string& dir, const std::string& name) {
  ASSERT_TRUE(fs::create_directories(fs::path(dir) / name / "inside"));
}

// A rotation that cannot rename the file (on Windows, a reader holds it
// without sharing delete access; here, the backup name is blocked) loses no
// line: the file takes it past the limit, and the rotation is tried again
// with the first line after the retry interval.
TEST_F(RotatingWriterTest, FailedRotationAppendsAndIsRetriedLater) {
  constexpr Duration kRetry = RotatingWriter::kRotationRetryInterval;
  RotatingWriterSettings settings = Settings(100);
  settings.compress = false;
  RotatingWriter writer(settings, clock_);

  // When the file is opened: "one" would fill it.
  const std::string existing(96, 'x');
  Put("core.log", existing);
  BlockName(dir_, BackupName(kStart, false));
  ASSERT_FALSE(writer.Write("one\n"));
  // Not tried again within the interval, though the next name is free.
  clock_.Advance(kRetry - milliseconds(1));
  ASSERT_FALSE(writer.Write("two\n"));
  EXPECT_EQ(Get("core.log"), existing + "one\ntwo\n");
  EXPECT_EQ(Names().size(), 2u);

  clock_.Advance(milliseconds(1));
  const std::string full = Line(99, 'f');
  ASSERT_FALSE(writer.Write(full));
  EXPECT_EQ(Get(BackupName(kStart + kRetry, false)), existing + "one\ntwo\n");
  EXPECT_EQ(Get("core.log"), full);

  // When the file is open: "three" would overfill it.
  const WallTime later = kStart + hours(1);
  clock_.SetWallTime(later);
  BlockName(dir_, BackupName(later, false));
  ASSERT_FALSE(writer.Write("three\n"));
  EXPECT_EQ(Get("core.log"), full + "three\n");
  clock_.Advance(kRetry);
  ASSERT_FALSE(writer.Write("four\n"));
  writer.WaitForCleanup();

  EXPECT_EQ(Get(BackupName(later + kRetry, false)), full + "three\n");
  EXPECT_EQ(Get("core.log"), "four\n");
  EXPECT_EQ(Names().size(), 5u);
}

// Another program renames the file away, and perhaps puts a file of its own
// in its place: within a check interval the writer follows the name again.
TEST_F(RotatingWriterTest, FollowsTheNameWhenTheFileIsRenamedAway) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "renamed away");
    {
      RotatingWriter writer(Settings(1000), clock_);
      ASSERT_FALSE(writer.Write("one\n"));
      fs::rename(PathOf("core.log"), PathOf("moved.log"));
      if (replaced) Put("core.log", "theirs\n");
      // The name is checked at most once per interval.
      ASSERT_FALSE(writer.Write("two\n"));
      clock_.Advance(RotatingWriter::kNameCheckInterval);
      ASSERT_FALSE(writer.Write("three\n"));
      writer.WaitForCleanup();
    }
    EXPECT_EQ(Get("moved.log"), "one\ntwo\n");
    EXPECT_EQ(Get("core.log"), replaced ? "theirs\nthree\n" : "three\n");
    fs::remove(PathOf("moved.log"));
    fs::remove(PathOf("core.log"));
  }
}

#if !defined(_WIN32)
// Sets the process's file creation mask for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST_F(RotatingWriterTest, NewFileIsPrivateWhenNoneExisted) {
  ScopedUmask mask(022);
  RotatingWriter writer(Settings(100), clock_);
  ASSERT_FALSE(writer.Write("hello\n"));
  writer.WaitForCleanup();
  EXPECT_EQ(StatFile(PathOf("core.log"))->permissions, 0600u);
}

TEST_F(RotatingWriterTest, RotationKeepsTheOldFilesPermissions) {
  ScopedUmask mask(022);
  Put("core.log", std::string(95, 'x'));
  ASSERT_EQ(chmod(PathOf("core.log").c_str(), 0640), 0);
  RotatingWriter writer(Settings(100), clock_);
  ASSERT_FALSE(writer.Write("rotates\n"));
  writer.WaitForCleanup();

  EXPECT_EQ(StatFile(PathOf("core.log"))->permissions, 0640u);
  // The compressed backup keeps its source's permissions too.
  EXPECT_EQ(StatFile(PathOf(BackupName(kStart, true)))->permissions, 0640u);
}

// Under Wine a deleted file keeps its name, and looks undeleted, until its
// last handle closes; Windows itself reports it as delete-pending.
TEST_F(RotatingWriterTest, StartsANewFileWhenTheOpenOneWasDeleted) {
  ScopedUmask mask(022);
  Put("core.log", "");
  ASSERT_EQ(chmod(PathOf("core.log").c_str(), 0640), 0);
  RotatingWriter writer(Settings(1000), clock_);
  ASSERT_FALSE(writer.Write("one\n"));
  ASSERT_FALSE(RemoveFile(PathOf("core.log")));
  // Within the interval the line still goes to the open, nameless file.
  ASSERT_FALSE(writer.Write("two\n"));
  EXPECT_FALSE(FileExists(PathOf("core.log")));

  clock_.Advance(RotatingWriter::kNameCheckInterval);
  ASSERT_FALSE(writer.Write("three\n"));
  ASSERT_FALSE(writer.Write("four\n"));
  writer.WaitForCleanup();
  EXPECT_EQ(Get("core.log"), "three\nfour\n");
  // The deleted file's permissions went with it.
  EXPECT_EQ(StatFile(PathOf("core.log"))->permissions, 0600u);
}
#endif

TEST_F(RotatingWriterTest, DestroyingTheWriterLeavesTheLastBackupWhole) {
  const std::string content = Line(90, 'a');
  {
    RotatingWriter writer(Settings(100), clock_);
    ASSERT_FALSE(writer.Write(content));
    ASSERT_FALSE(writer.Write(Line(20, 'b')));
    // No wait: the clean-up may be pending, running or done.
  }
  const std::string plain = BackupName(kStart, /*compressed=*/false);
  const bool has_plain = FileExists(PathOf(plain));
  const bool has_compressed = FileExists(PathOf(plain + ".gz"));
  EXPECT_NE(has_plain, has_compressed);
  if (has_plain) {
    EXPECT_EQ(Get(plain), content);
  } else {
    EXPECT_EQ(GetGunzipped(plain + ".gz"), content);
  }
}

TEST_F(RotatingWriterTest, ConcurrentWritersLoseNoLineAndSplitNone) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 150;
  constexpr int64_t kMaxSize = 200;
  SteppingWallClock clock(kStart);
  clock.AdvanceOnEachRead(milliseconds(1));
  RotatingWriterSettings settings = Settings(kMaxSize);
  settings.max_backups = 0;
  settings.max_age = std::chrono::seconds::zero();
  RotatingWriter writer(settings, clock);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int n = 0; n < kLinesPerThread; ++n) {
        std::string line = "thread=" + std::to_string(t) +
                           " n=" + std::to_string(n) + " padding\n";
        EXPECT_FALSE(writer.Write(line));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  writer.WaitForCleanup();

  // Backups in time order (their names sort that way), then the live file.
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.back(), "core.log");
  std::string all;
  for (const std::string& name : names) {
    ASSERT_TRUE(name == "core.log" || name.ends_with(".log.gz")) << name;
    std::optional<std::string> content =
        name == "core.log" ? Get(name) : GetGunzipped(name);
    ASSERT_TRUE(content.has_value()) << name;
    EXPECT_LE(static_cast<int64_t>(content->size()), kMaxSize) << name;
    all += *content;
  }
  std::map<int, int> next_of_thread;
  size_t begin = 0;
  int lines = 0;
  while (begin < all.size()) {
    size_t end = all.find('\n', begin);
    ASSERT_NE(end, std::string::npos);
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(all.substr(begin, end - begin).c_str(),
                          "thread=%d n=%d padding", &t, &n),
              2)
        << all.substr(begin, end - begin);
    EXPECT_EQ(n, next_of_thread[t]++) << "thread " << t;
    begin = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLinesPerThread);
}

}  // namespace
}  // namespace zorvane
