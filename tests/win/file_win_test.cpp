// Replacing and deleting files that other programs hold open: backup agents,
// indexers and virus scanners open files the Core renames and deletes, with
// or without delete sharing, and let go of them a little later.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/win/file_calls_win.h"
#include "platform/win/win_util.h"
#include "tests/support/held_file_win.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"

namespace zorvane {
namespace {

using ::testing::AnyOf;
using ::testing::AnyOfArray;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Eq;
using ::testing::StartsWith;

constexpr DWORD kSharesDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kSharesNoDelete = FILE_SHARE_READ;
// Well within the retry budget of 30 seconds.
constexpr std::chrono::milliseconds kHoldFor(1000);

TEST(RenameReplaceWinTest, WaitsForAProgramHoldingEitherFileToLetGo) {
  struct Case {
    const char* name;
    const char* held;
    DWORD share;
  };
  const Case cases[] = {
      {"destination, delete shared", "b", kSharesDelete},
      {"destination, delete not shared", "b", kSharesNoDelete},
      {"source, delete not shared", "a", kSharesNoDelete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.WriteFile("a", "new");
    dir.WriteFile("b", "old");
    HeldFile holder(dir.Path(c.held), c.share);
    // Without delete sharing no rename can have happened while it held on.
    holder.ReleaseAfter(kHoldFor, [&] {
      if (c.share == kSharesNoDelete) {
        EXPECT_EQ(dir.ReadFile("b"), "old");
        EXPECT_EQ(dir.ReadFile("a"), "new");
      }
    });

    Error err = RenameReplace(dir.Path("a"), dir.Path("b"));

    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(dir.ReadFile("b"), "new");
    EXPECT_FALSE(dir.Exists("a"));
  }
}

// A clock for one thread that retries: each sleep is recorded and moves the
// manual clock on by its length, so a 30-second retry runs at once.
class SleepRecordingClock final : public Clock {
 public:
  MonoTime Now() override { return clock_.Now(); }
  WallTime WallNow() override { return clock_.WallNow(); }
  std::shared_ptr<Timer> AfterFunc(Duration delay,
                                   std::function<void()> fn) override {
    return clock_.AfterFunc(delay, std::move(fn));
  }
  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return clock_.NewTicker(period);
  }
  bool Sleep(Duration delay, ShutdownSignal*) override {
    sleeps.push_back(delay);
    clock_.Advance(delay);
    return true;
  }

  std::vector<Duration> sleeps;

 private:
  ManualClock clock_;
};

// The waits for held files reported while it lives.
class HeldFileWaits {
 public:
  HeldFileWaits() {
    Reported().clear();
    SetHeldFileReporter(
        [](const HeldFileWait& wait) { Reported().push_back(wait); });
  }
  ~HeldFileWaits() { SetHeldFileReporter(nullptr); }
  const std::vector<HeldFileWait>& waits() const { return Reported(); }

 private:
  static std::vector<HeldFileWait>& Reported() {
    static std::vector<HeldFileWait> waits;
    return waits;
  }
};

TEST(RenameReplaceWinTest, GivesUpOnAHolderThatDoesNotLetGo) {
  ScratchDir dir;
  dir.WriteFile("a", "new");
  dir.WriteFile("b", "old");
  HeldFile holder(dir.Path("b"), kSharesNoDelete);
  HeldFileWaits reported;
  SleepRecordingClock clock;
  FileCalls calls = RealFileCalls();
  calls.clock = &clock;

  Error err = RenameReplaceWith(calls, dir.Path("a"), dir.Path("b"),
                                RenameDurability::kPowerCut);

  ASSERT_TRUE(err);
  EXPECT_THAT(err.system_code(),
              AnyOf(ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION));
  EXPECT_THAT(err.message(),
              StartsWith("rename " + dir.Path("a") + " " + dir.Path("b")));
  // Pauses that grow from 10 ms to a second, for 30 seconds in all.
  ASSERT_FALSE(clock.sleeps.empty());
  EXPECT_EQ(clock.sleeps.front(), std::chrono::milliseconds(10));
  Duration total{};
  for (size_t i = 0; i < clock.sleeps.size(); ++i) {
    total += clock.sleeps[i];
    EXPECT_LE(clock.sleeps[i], std::chrono::seconds(1)) << i;
    if (i > 0 && i + 1 < clock.sleeps.size()) {
      EXPECT_GE(clock.sleeps[i], clock.sleeps[i - 1]) << i;
    }
  }
  EXPECT_EQ(total, std::chrono::seconds(30));
  EXPECT_LT(clock.sleeps.size(), 45u);
  ASSERT_EQ(reported.waits().size(), 1u);
  const HeldFileWait& wait = reported.waits()[0];
  EXPECT_EQ(wait.operation, "rename " + dir.Path("a") + " " + dir.Path("b"));
  EXPECT_EQ(wait.code, err.system_code());
  EXPECT_EQ(wait.waited_ms, 30000);
  EXPECT_FALSE(wait.succeeded);
  holder.Release();
  EXPECT_EQ(dir.ReadFile("b"), "old");
  EXPECT_EQ(dir.ReadFile("a"), "new");
}

// A scanner that holds the new build for seconds is waited out, and the wait
// is told; a refusal that waiting cannot change is returned at once.
TEST(RenameReplaceWinTest, ReportsWhatItWaitedFor) {
  struct Case {
    const char* name;
    std::chrono::seconds held_for;  // 0: the move is refused otherwise
    DWORD refusal;
    bool succeeds;
  };
  const Case cases[] = {
      {"held for 5 s", std::chrono::seconds(5), ERROR_SHARING_VIOLATION, true},
      {"held for 20 s", std::chrono::seconds(20), ERROR_LOCK_VIOLATION, true},
      {"another volume", std::chrono::seconds(0), ERROR_NOT_SAME_DEVICE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.WriteFile("a", "new");
    dir.WriteFile("b", "old");
    HeldFileWaits reported;
    SleepRecordingClock clock;
    const MonoTime start = clock.Now();
    FileCalls calls = RealFileCalls();
    calls.clock = &clock;
    calls.posix_rename = [](const std::wstring&, const std::wstring&) {
      return DWORD{ERROR_INVALID_PARAMETER};
    };
    calls.move_file = [&](const std::wstring& from, const std::wstring& to) {
      if (c.held_for.count() == 0) return c.refusal;
      if (clock.Now() - start < c.held_for) return c.refusal;
      return RealFileCalls().move_file(from, to);
    };

    Error err = RenameReplaceWith(calls, dir.Path("a"), dir.Path("b"),
                                  RenameDurability::kPowerCut);

    if (!c.succeeds) {
      EXPECT_EQ(err.system_code(), c.refusal);
      EXPECT_TRUE(clock.sleeps.empty());
      EXPECT_TRUE(reported.waits().empty());
      EXPECT_EQ(dir.ReadFile("b"), "old");
      continue;
    }
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(dir.ReadFile("b"), "new");
    ASSERT_EQ(reported.waits().size(), 1u);
    const HeldFileWait& wait = reported.waits()[0];
    EXPECT_TRUE(wait.succeeded);
    EXPECT_EQ(wait.code, c.refusal);
    const int64_t held_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(c.held_for)
            .count();
    EXPECT_GE(wait.waited_ms, held_ms);
    EXPECT_LT(wait.waited_ms, held_ms + 1000);
  }
}

// Windows renames with POSIX semantics where it can, which Wine refuses, and
// falls back to the classic move; each way is forced here. Neither promises
// that the new name is on the disk, so the directory is flushed after it,
// and a flush that fails leaves a rename that is done but not durable.
TEST(RenameReplaceWinTest, EachWayOfRenamingIsFlushedOrReportedNotDurable) {
  constexpr DWORD kRefusedHere = ERROR_INVALID_PARAMETER;
  constexpr DWORD kOk = ERROR_SUCCESS;
  constexpr DWORD kReal = 0xffffffff;  // the system's own call
  struct Case {
    const char* name;
    DWORD posix;
    DWORD move;
    DWORD flush;
    RenameDurability durability;
    ErrorKind kind;  // kOther with no error: success
    DWORD code;
    bool renamed;
    int moves;
    int flushes;
  };
  const Case cases[] = {
      {"POSIX semantics", kReal, kOk, kOk, RenameDurability::kPowerCut,
       ErrorKind::kOther, kOk, true, 0, 1},
      {"classic move", kRefusedHere, kReal, kOk, RenameDurability::kPowerCut,
       ErrorKind::kOther, kOk, true, 1, 1},
      {"POSIX semantics, flush fails", kReal, kOk, ERROR_ACCESS_DENIED,
       RenameDurability::kPowerCut, ErrorKind::kNotDurable, ERROR_ACCESS_DENIED,
       true, 0, 1},
      {"classic move, flush fails", kRefusedHere, kReal, ERROR_WRITE_PROTECT,
       RenameDurability::kPowerCut, ErrorKind::kNotDurable, ERROR_WRITE_PROTECT,
       true, 1, 1},
      {"only a crash to survive", kRefusedHere, kReal, ERROR_ACCESS_DENIED,
       RenameDurability::kProcessCrash, ErrorKind::kOther, kOk, true, 1, 0},
      {"both refused", kRefusedHere, ERROR_NOT_SAME_DEVICE, kOk,
       RenameDurability::kPowerCut, ErrorKind::kOther, ERROR_NOT_SAME_DEVICE,
       false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.WriteFile("a", "new");
    dir.WriteFile("b", "old");
    const FileCalls real = RealFileCalls();
    FileCalls calls = real;
    int moves = 0;
    std::vector<std::wstring> flushed;
    // Where the system refuses POSIX semantics the classic move stands in
    // for them.
    calls.posix_rename = [&](const std::wstring& from, const std::wstring& to) {
      return c.posix == kReal ? real.move_file(from, to) : c.posix;
    };
    calls.move_file = [&](const std::wstring& from, const std::wstring& to) {
      ++moves;
      return c.move == kReal ? real.move_file(from, to) : c.move;
    };
    calls.flush_directory = [&](const std::wstring& flushed_dir) {
      flushed.push_back(flushed_dir);
      return c.flush;
    };

    Error err =
        RenameReplaceWith(calls, dir.Path("a"), dir.Path("b"), c.durability);

    EXPECT_EQ(moves, c.moves);
    EXPECT_EQ(flushed.size(), static_cast<size_t>(c.flushes));
    for (const std::wstring& flushed_dir : flushed) {
      EXPECT_EQ(Narrow(flushed_dir), dir.path());
    }
    EXPECT_EQ(dir.ReadFile("b"), c.renamed ? "new" : "old");
    EXPECT_EQ(dir.Exists("a"), !c.renamed);
    if (c.code == kOk) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.system_code(), c.code);
    if (c.kind == ErrorKind::kNotDurable) {
      EXPECT_TRUE(err.Is(ErrorKind::kNotDurable));
      EXPECT_THAT(err.message(), StartsWith("sync directory " + dir.path()));
    } else {
      EXPECT_THAT(err.message(),
                  StartsWith("rename " + dir.Path("a") + " " + dir.Path("b")));
    }
  }
}

// The system's own directory flush works where the tests run.
TEST(RenameReplaceWinTest, TheDirectoryIsFlushedAfterARealRename) {
  ScratchDir dir;
  dir.WriteFile("a", "new");
  EXPECT_EQ(RealFileCalls().flush_directory(Widen(dir.path())),
            static_cast<DWORD>(ERROR_SUCCESS));
  Error err = RenameReplace(dir.Path("a"), dir.Path("b"));
  EXPECT_FALSE(err) << err.message();
}

// A build marked read-only (by an archive, a copy from a CD, a careful
// administrator) is still the Core's to replace and delete: the swap moves
// the running build onto zorvane-command.old.exe.
TEST(RenameReplaceWinTest, AReadOnlyFileOfTheCoreIsReplacedAndRemoved) {
  ScratchDir dir;
  dir.WriteFile("zorvane-command.exe", "current");
  dir.WriteFile("zorvane-command.old.exe", "older");
  const std::wstring old = Widen(dir.Path("zorvane-command.old.exe"));
  ASSERT_TRUE(::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_READONLY));
  // Windows refuses to move a file onto a read-only one (5); Wine replaces
  // it all the same, so the move here refuses as Windows does.
  const FileCalls real = RealFileCalls();
  FileCalls calls = real;
  int refused = 0;
  calls.move_file = [&](const std::wstring& from, const std::wstring& to) {
    DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      ++refused;
      return DWORD{ERROR_ACCESS_DENIED};
    }
    return real.move_file(from, to);
  };

  Error err = RenameReplaceWith(calls, dir.Path("zorvane-command.exe"),
                                dir.Path("zorvane-command.old.exe"),
                                RenameDurability::kPowerCut);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(dir.ReadFile("zorvane-command.old.exe"), "current");
  EXPECT_FALSE(dir.Exists("zorvane-command.exe"));

  // Both refuse to delete a read-only file.
  ASSERT_TRUE(::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_FALSE(::DeleteFileW(old.c_str()));
  ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  err = RemoveFile(dir.Path("zorvane-command.old.exe"));
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(dir.Exists("zorvane-command.old.exe"));
}

// The single attempt fails where RenameReplace would have waited and
// succeeded.
TEST(RenameReplaceWinTest, TryRenameReplaceDoesNotWait) {
  ScratchDir dir;
  dir.WriteFile("a", "new");
  dir.WriteFile("b", "old");
  HeldFile holder(dir.Path("b"), kSharesNoDelete);
  holder.ReleaseAfter(kHoldFor);

  Error err = TryRenameReplace(dir.Path("a"), dir.Path("b"));

  ASSERT_TRUE(err);
  EXPECT_THAT(err.system_code(),
              AnyOf(ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION));
  EXPECT_THAT(err.message(),
              StartsWith("rename " + dir.Path("a") + " " + dir.Path("b")));
}

TEST(RemoveFileWinTest, WaitsForAProgramHoldingTheFileToLetGo) {
  ScratchDir dir;
  dir.WriteFile("a", "held");
  HeldFile holder(dir.Path("a"), kSharesNoDelete);
  holder.ReleaseAfter(kHoldFor, [&] { EXPECT_TRUE(dir.Exists("a")); });

  Error err = RemoveFile(dir.Path("a"));

  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(dir.Exists("a"));
}

// The SIDs, as text, that a file's ACL lets write it, and whether that ACL
// is its own rather than inherited.
struct FileAccess {
  std::string owner;
  std::set<std::string> writers;
  std::set<std::string> readers;
  bool is_protected = false;
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string narrow = Narrow(text);
  ::LocalFree(text);
  return narrow;
}

FileAccess ReadAccess(const std::string& path) {
  FileAccess access;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = ::GetNamedSecurityInfoW(
      Widen(path).c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
      &dacl, nullptr, &descriptor);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (code != ERROR_SUCCESS) return access;
  access.owner = SidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    std::string sid = SidText(&allowed->SidStart);
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                               FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    ACCESS_MASK mask = allowed->Mask;
    ::MapGenericMask(&mask, &mapping);
    if ((mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                 DELETE)) != 0) {
      access.writers.insert(sid);
    }
    if ((mask & (FILE_READ_DATA | FILE_EXECUTE)) ==
        (FILE_READ_DATA | FILE_EXECUTE)) {
      access.readers.insert(sid);
    }
  }
  ::LocalFree(descriptor);
  return access;
}

std::string ProcessUser() {
  std::vector<BYTE> sid = TokenUserSid(::GetCurrentProcess());
  return sid.empty() ? "?" : SidText(sid.data());
}

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
// Everyone, the authenticated users, the users.
const std::string kOthers[] = {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"};

// A build someone else left writable by all becomes the Core's user's own:
// others may read and run it, and no one but the system, the administrators
// and that user may change it, whatever the directory would pass down.
TEST(FileWinTest, RestrictToOwnerLetsNoOneElseChangeTheFile) {
  const char* const kBefore[] = {
      "D:P(A;;FA;;;WD)",                   // anyone could do anything
      "D:(A;;0x1301bf;;;WD)(A;;FA;;;SY)",  // anyone could change it
  };
  const std::string user = ProcessUser();
  for (const char* before : kBefore) {
    SCOPED_TRACE(before);
    ScratchDir dir;
    dir.WriteFile("build", "x");
    const std::string path = dir.Path("build");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        Widen(before).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    ASSERT_EQ(::SetNamedSecurityInfoW(Widen(path).data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(descriptor);

    ASSERT_THAT(ReadAccess(path).writers, Contains(AnyOfArray(kOthers)));

    ASSERT_FALSE(RestrictToOwner(path));

    // Wine keeps no ACL of its own: it shows the file's mode as one. So the
    // checks are what both show: who may change the file, and that others
    // may still read and run it.
    FileAccess after = ReadAccess(path);
    EXPECT_EQ(after.owner, user);
    EXPECT_THAT(after.writers, Contains(user));
    EXPECT_THAT(after.writers,
                Each(AnyOf(Eq(kSystem), Eq(kAdministrators), Eq(user))));
    EXPECT_THAT(after.readers, Contains(AnyOfArray(kOthers)));
    EXPECT_EQ(dir.ReadFile("build"), "x");
  }
}

TEST(FileWinTest, RestrictToOwnerRefusesAllButARegularFile) {
  ScratchDir dir;
  ASSERT_TRUE(::CreateDirectoryW(Widen(dir.Path("folder")).c_str(), nullptr));
  EXPECT_EQ(RestrictToOwner(dir.Path("folder")).message(),
            "stat " + dir.Path("folder") + ": not a regular file");
  EXPECT_TRUE(RestrictToOwner(dir.Path("missing")).Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace zorvane
