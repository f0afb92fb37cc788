// The Windows side of the pipe: its security, who holds a claimed name, one
// waiting instance at a time, and no handle left behind.

#include <windows.h>
#include <aclapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/win/pipe_claim.h"
#include "platform/win/pipe_holder.h"
#include "platform/win/pipe_security.h"
#include "platform/win/win_util.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unique_pipe_name.h"
#include "tests/support/wait_until.h"

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr milliseconds kPrompt{10000};
constexpr milliseconds kShort{100};

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<BYTE> sid(size);
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    ADD_FAILURE() << LastWinError("CreateWellKnownSid").message();
    return {};
  }
  sid.resize(size);
  return sid;
}

struct Ace {
  BYTE type;
  ACCESS_MASK mask;
  std::vector<BYTE> sid;
};

// The control bits and the entries of a DACL, in order.
struct Dacl {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  std::vector<Ace> aces;
};

Dacl ReadDacl(PSECURITY_DESCRIPTOR descriptor, PACL acl) {
  Dacl dacl;
  DWORD revision = 0;
  EXPECT_TRUE(
      ::GetSecurityDescriptorControl(descriptor, &dacl.control, &revision));
  EXPECT_NE(acl, nullptr) << "no DACL: everyone has access";
  if (acl == nullptr) return dacl;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(acl, i, &entry)) {
      ADD_FAILURE() << LastWinError("GetAce").message();
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(entry);
    Ace ace{header->AceType, 0, {}};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
        header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both kinds share the layout: header, mask, SID.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      ace.mask = allowed->Mask;
      auto* sid = reinterpret_cast<BYTE*>(&allowed->SidStart);
      ace.sid.assign(sid, sid + ::GetLengthSid(sid));
    }
    dacl.aces.push_back(std::move(ace));
  }
  return dacl;
}

// Only LocalSystem and Administrators, with full access, nothing inherited.
void ExpectOnlySystemAndAdministrators(const Dacl& dacl) {
  EXPECT_TRUE(dacl.control & SE_DACL_PRESENT);
  EXPECT_TRUE(dacl.control & SE_DACL_PROTECTED);
  const std::vector<std::vector<BYTE>> expected = {
      WellKnownSid(WinLocalSystemSid),
      WellKnownSid(WinBuiltinAdministratorsSid)};
  ASSERT_EQ(dacl.aces.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("ACE " + std::to_string(i));
    EXPECT_EQ(dacl.aces[i].type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(dacl.aces[i].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(dacl.aces[i].sid, expected[i]);
  }
  for (WELL_KNOWN_SID_TYPE other :
       {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid,
        WinAnonymousSid, WinInteractiveSid}) {
    std::vector<BYTE> sid = WellKnownSid(other);
    for (const Ace& ace : dacl.aces) EXPECT_NE(ace.sid, sid);
  }
}

TEST(WinPipeSecurityTest, DescriptorGrantsOnlySystemAndAdministrators) {
  auto security = PipeSecurity::Create();
  ASSERT_TRUE(security.ok()) << security.error().message();
  SECURITY_ATTRIBUTES sa = security->attributes();
  EXPECT_EQ(sa.nLength, sizeof sa);
  EXPECT_FALSE(sa.bInheritHandle);
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sa.lpSecurityDescriptor, &present,
                                          &acl, &defaulted));
  ASSERT_TRUE(present);
  ExpectOnlySystemAndAdministrators(ReadDacl(sa.lpSecurityDescriptor, acl));
}

TEST(WinPipeSecurityTest, ThePipeCarriesTheDescriptor) {
  const std::string name = UniquePipeName("zv-win-test");
  auto listener = ListenPipe(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // A client handle that may read the pipe's security.
  ScopedHandle client(::CreateFileW(Widen("\\\\.\\pipe\\" + name).c_str(),
                                    GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                                    0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
  ASSERT_TRUE(client.valid()) << LastWinError("open pipe").message();

  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = ::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT,
                               DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &acl, nullptr, &descriptor);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS))
      << WinError("GetSecurityInfo", rc).message();
  ExpectOnlySystemAndAdministrators(ReadDacl(descriptor, acl));
  ::LocalFree(descriptor);
}

// Wine lets a second process create the name, so the claim's refusal is
// checked on the codes Windows gives.
TEST(WinPipeClaimTest, OnlyANameHeldElsewhereIsPipeInUse) {
  struct Case {
    DWORD code;
    bool in_use;
  } cases[] = {
      {ERROR_ACCESS_DENIED, true},  // another process holds the name
      {ERROR_PIPE_BUSY, true},      // ... and has no instance free
      {ERROR_INVALID_NAME, false},      {ERROR_NOT_ENOUGH_MEMORY, false},
      {ERROR_INVALID_PARAMETER, false},
  };
  const std::string display = "\\\\.\\pipe\\zorvane-core";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Error err = PipeClaimError(display, c.code);
    EXPECT_EQ(err.Is(ErrorKind::kPipeInUse), c.in_use);
    EXPECT_EQ(err.system_code(), static_cast<long>(c.code));
    EXPECT_EQ(err.message(), "open " + display + ": " + SystemMessage(c.code));
  }
  // Access denied keeps its own kind wherever else it comes from.
  EXPECT_TRUE(WinError("open core-state.json", ERROR_ACCESS_DENIED)
                  .Is(ErrorKind::kAccessDenied));
}

TEST(WinPipeHolderTest, OnlyACoreImageUnderACoreAccountIsACore) {
  struct Case {
    const char* image;
    bool local_system;
    bool same_account;
    bool core;
  } cases[] = {
      {"C:\\Program Files\\Zorvane\\zorvane-core.exe", true, false, true},
      {"C:\\Program Files\\Zorvane\\zorvane-core.exe", false, true, true},
      {"C:\\Program Files\\Zorvane\\zorvane-core.exe", true, true, true},
      {"C:\\Program Files\\Zorvane\\zorvane-core.exe", false, false, false},
      {"C:\\PROGRAM FILES\\ZORVANE\\ZORVANE-CORE.EXE", true, false, true},
      {"Z:/tmp/x/Zorvane-Core.exe", false, true, true},
      {"zorvane-core.exe", true, false, true},
      {"C:\\Users\\eve\\squat.exe", true, true, false},
      {"C:\\Users\\eve\\zorvane-core.exe.bak", true, true, false},
      {"C:\\Users\\eve\\my-zorvane-core.exe", true, true, false},
      {"C:\\Users\\eve\\zorvane-core", true, true, false},
      {"C:\\zorvane-core.exe\\squat.exe", true, true, false},
      {"", true, true, false},  // the image could not be read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + (c.local_system ? " system" : "") +
                 (c.same_account ? " same" : ""));
    EXPECT_EQ(IsCoreHolder(c.image, c.local_system, c.same_account), c.core);
  }
}

TEST(WinPipeHolderTest, SquattedErrorNamesTheHolder) {
  const std::string display = "\\\\.\\pipe\\zorvane-core";
  PipeHolder known{4242, "C:\\Users\\eve\\squat.exe", "HOST\\eve", false,
                   false};
  Error err = PipeSquattedError(display, known, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(err.Is(ErrorKind::kPipeSquatted));
  EXPECT_EQ(err.system_code(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(err.message(),
            "open \\\\.\\pipe\\zorvane-core: held by PID=4242 "
            "(C:\\Users\\eve\\squat.exe, HOST\\eve), not a Core");
  PipeHolder unread{77, "", "", false, false};
  EXPECT_EQ(PipeSquattedError(display, unread, ERROR_PIPE_BUSY).message(),
            "open \\\\.\\pipe\\zorvane-core: held by PID=77 (unknown, "
            "unknown), not a Core");
}

std::string ThisProgram() {
  WCHAR path[MAX_PATH * 4];
  DWORD size = ::GetModuleFileNameW(nullptr, path, ARRAYSIZE(path));
  EXPECT_NE(size, 0u) << LastWinError("GetModuleFileName").message();
  return Narrow(std::wstring_view(path, size));
}

// The pipe `name` with one instance only, made as any program could make it.
// Wine does not refuse a second instance to FILE_FLAG_FIRST_PIPE_INSTANCE,
// but it does refuse one beyond the maximum, so the claim fails there too.
ScopedHandle HoldPipe(const std::string& name) {
  ScopedHandle pipe(::CreateNamedPipeW(
      Widen(PipeDisplayName(name)).c_str(), PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 0,
      nullptr));
  EXPECT_TRUE(pipe.valid()) << LastWinError("CreateNamedPipe").message();
  return pipe;
}

// With no holder to read, the claim's refusal stands as it came.
TEST(WinPipeHolderTest, AHolderThatCannotBeFoundMayBeACore) {
  const std::string display = PipeDisplayName(UniquePipeName("zv-win-test"));
  EXPECT_FALSE(FindPipeHolder(Widen(display)).has_value());
  Error in_use = PipeClaimError(display, ERROR_ACCESS_DENIED);
  Error err = CheckPipeHolder(display, in_use);
  EXPECT_TRUE(err.Is(ErrorKind::kPipeInUse));
  EXPECT_EQ(err.message(), in_use.message());
  EXPECT_EQ(err.system_code(), in_use.system_code());
}

constexpr char kHoldPipeEnv[] = "ZV_TEST_HOLD_PIPE";

// Not a test of its own: the holder that StartHolder runs, from a copy of
// this program. Holds the pipe named in its environment and serves one client
// after another until it is killed.
TEST(WinPipeHolderTest, DISABLED_HoldThePipe) {
  const char* name = std::getenv(kHoldPipeEnv);
  ASSERT_NE(name, nullptr) << kHoldPipeEnv << " is not set";
  ScopedHandle held = HoldPipe(name);
  ASSERT_TRUE(held.valid());
  for (;;) {
    if (!::ConnectNamedPipe(held.get(), nullptr)) {
      DWORD code = ::GetLastError();
      ASSERT_TRUE(code == ERROR_PIPE_CONNECTED || code == ERROR_NO_DATA)
          << WinError("ConnectNamedPipe", code).message();
    }
    ::DisconnectNamedPipe(held.get());
  }
}

// A copy of this program named `image` that holds the pipe `name`, once
// FindPipeHolder shows it as the holder (null, with a failure, otherwise).
std::unique_ptr<Process> StartHolder(const ScratchDir& dir,
                                     const std::string& image,
                                     const std::string& name) {
  ProcessSpec spec;
  spec.program = InstallProgram(ThisProgram(), dir.path(), image);
  spec.args = {"--gtest_also_run_disabled_tests",
               "--gtest_filter=WinPipeHolderTest.DISABLED_HoldThePipe"};
  spec.env = {{kHoldPipeEnv, name}};
  spec.contain = true;
  auto started = StartProcess(spec);
  EXPECT_TRUE(started.ok()) << started.error().message();
  if (!started.ok()) return nullptr;
  std::unique_ptr<Process> process = std::move(started).value();
  std::optional<PipeHolder> holder;
  const bool held = WaitUntil([&] {
    if (process->HasExited()) return true;
    holder = FindPipeHolder(Widen(PipeDisplayName(name)));
    return holder.has_value();
  });
  EXPECT_TRUE(held && holder.has_value())
      << "the holder ended before it held " << name;
  if (!holder) return nullptr;
  EXPECT_EQ(holder->pid, static_cast<DWORD>(process->pid()));
  return process;
}

// Another program, even of this account, squats the name; so does a Core of
// another account, which the decision table covers.
TEST(WinPipeHolderTest, ANameHeldByAnotherProgramIsSquatted) {
  ScratchDir dir;
  const std::string name = UniquePipeName("zv-win-test");
  const std::string display = PipeDisplayName(name);
  auto squatter = StartHolder(dir, "squatter.exe", name);
  ASSERT_NE(squatter, nullptr);

  auto listener = ListenPipe(name);
  ASSERT_FALSE(listener.ok());
  const Error& err = listener.error();
  EXPECT_TRUE(err.Is(ErrorKind::kPipeSquatted)) << err.message();
  const std::string prefix =
      "open " + display + ": held by PID=" + std::to_string(squatter->pid()) +
      " (";
  EXPECT_EQ(err.message().substr(0, prefix.size()), prefix) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("squatter.exe, "));
  EXPECT_THAT(err.message(), ::testing::EndsWith("), not a Core"));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("unknown")));
  EXPECT_FALSE(squatter->TerminateTree());
  EXPECT_TRUE(squatter->Wait().ok());
}

// A name this process holds itself is its own claim, not a squatter's; what
// is read of the holder is this process.
TEST(WinPipeHolderTest, ANameThisProcessHoldsIsInUse) {
  const std::string name = UniquePipeName("zv-win-test");
  ScopedHandle held = HoldPipe(name);
  ASSERT_TRUE(held.valid());
  auto listener = ListenPipe(name);
  ASSERT_FALSE(listener.ok());
  EXPECT_TRUE(listener.error().Is(ErrorKind::kPipeInUse))
      << listener.error().message();

  const std::string other = UniquePipeName("zv-win-test");
  ScopedHandle held_too = HoldPipe(other);
  ASSERT_TRUE(held_too.valid());
  std::optional<PipeHolder> holder =
      FindPipeHolder(Widen(PipeDisplayName(other)));
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->pid, ::GetCurrentProcessId());
  EXPECT_EQ(holder->image, ThisProgram());
  EXPECT_TRUE(holder->same_account);
  EXPECT_FALSE(holder->account.empty());
}

TEST(WinPipeHolderTest, ACoreOfThisAccountKeepsThePipeInUse) {
  ScratchDir dir;
  const std::string name = UniquePipeName("zv-win-test");
  const std::string display = PipeDisplayName(name);
  auto holder_process = StartHolder(dir, "zorvane-core.exe", name);
  ASSERT_NE(holder_process, nullptr);

  // The claim fails as it does for a second Core: the same kind, code and
  // message as the refusal itself.
  auto listener = ListenPipe(name);
  ASSERT_FALSE(listener.ok());
  const Error& err = listener.error();
  EXPECT_TRUE(err.Is(ErrorKind::kPipeInUse)) << err.message();
  EXPECT_EQ(
      err.message(),
      PipeClaimError(display, static_cast<DWORD>(err.system_code())).message());

  EXPECT_FALSE(holder_process->TerminateTree());
  EXPECT_TRUE(holder_process->Wait().ok());
}

TEST(WinPipeTest, PeersReportTheOtherEndsProcess) {
  const std::string name = UniquePipeName("zv-win-test");
  auto listener = ListenPipe(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto client = DialPipe(name, kPrompt);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server.ok()) << server.error().message();
  for (const PipePeer& peer : {(*server)->peer(), (*client)->peer()}) {
    EXPECT_EQ(peer.pid, static_cast<int64_t>(::GetCurrentProcessId()));
    EXPECT_EQ(peer.uid, -1);
    EXPECT_TRUE(peer.allowed);
  }
}

// One instance waits at a time: a client that finds it taken waits until
// Accept has handed it over and offered the next one.
TEST(WinPipeTest, OneInstanceWaitsForTheNextClient) {
  const std::string name = UniquePipeName("zv-win-test");
  auto listener = ListenPipe(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  std::vector<std::unique_ptr<PipeConnection>> clients, servers;
  auto dial = [&](milliseconds timeout) -> Error {
    auto client = DialPipe(name, timeout);
    if (!client.ok()) return client.error();
    clients.push_back(std::move(*client));
    return {};
  };
  auto accept = [&] {
    auto server = (*listener)->Accept();
    ASSERT_TRUE(server.ok()) << server.error().message();
    servers.push_back(std::move(*server));
  };

  ASSERT_FALSE(dial(kShort));
  Error busy = dial(kShort);
  EXPECT_TRUE(busy.Is(ErrorKind::kTimedOut)) << busy.message();

  // Accept leaves the next instance waiting, without another Accept.
  accept();
  ASSERT_FALSE(dial(kShort));
  busy = dial(kShort);
  EXPECT_TRUE(busy.Is(ErrorKind::kTimedOut)) << busy.message();

  auto third = std::async(std::launch::async, [&] { return dial(kPrompt); });
  accept();
  Error err = third.get();
  ASSERT_FALSE(err) << err.message();
  accept();

  // Each client talks to its own instance, in the order they were accepted.
  ASSERT_EQ(clients.size(), 3u);
  ASSERT_EQ(servers.size(), 3u);
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_FALSE(clients[i]->Write("client " + std::to_string(i), kPrompt));
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    char buffer[64];
    auto got = servers[i]->Read(buffer, sizeof buffer, kPrompt);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(std::string(buffer, *got), "client " + std::to_string(i));
  }
}

// The handles this process holds. Wine leaves GetProcessHandleCount at 0, so
// there they are counted in the system's handle table instead.
DWORD HandleCount() {
  DWORD count = 0;
  EXPECT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &count));
  if (count != 0) return count;

  struct Entry {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX
    void* object;
    ULONG_PTR pid;
    ULONG_PTR handle;
    ULONG access;
    USHORT backtrace_index;
    USHORT type_index;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {  // SYSTEM_HANDLE_INFORMATION_EX
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(::GetProcAddress(
      ::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) {
    ADD_FAILURE() << "no NtQuerySystemInformation";
    return 0;
  }
  std::vector<ULONG_PTR> buffer(1 << 16);
  LONG status;
  while ((status = query(kSystemExtendedHandleInformation, buffer.data(),
                         static_cast<ULONG>(buffer.size() * sizeof buffer[0]),
                         nullptr)) == kInfoLengthMismatch) {
    buffer.resize(buffer.size() * 2);
  }
  EXPECT_EQ(status, 0) << "NtQuerySystemInformation";
  if (status != 0) return 0;
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  const ULONG_PTR self = ::GetCurrentProcessId();
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    if (table->entries[i].pid == self) ++count;
  }
  EXPECT_NE(count, 0u) << "this process's handles were not found";
  return count;
}

TEST(WinPipeTest, HandlesDoNotLeakAcrossAcceptAndClose) {
  const std::string name = UniquePipeName("zv-win-test");
  auto listener = ListenPipe(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto cycle = [&](bool close_client_first) {
    auto client = DialPipe(name, kPrompt);
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto server = (*listener)->Accept();
    ASSERT_TRUE(server.ok()) << server.error().message();
    ASSERT_FALSE((*client)->Write("ping\n", kPrompt));
    char buffer[16];
    // A timed-out read cancels its I/O; that path must not leak either.
    ASSERT_TRUE((*client)
                    ->Read(buffer, sizeof buffer, milliseconds(1))
                    .error()
                    .Is(ErrorKind::kTimedOut));
    ASSERT_TRUE((*server)->Read(buffer, sizeof buffer, kPrompt).ok());
    if (close_client_first) (*client)->Close();
    (*server)->Close();
  };
  cycle(true);  // first-use allocations are not leaks
  const DWORD before = HandleCount();
  for (int i = 0; i < 200; ++i) {
    cycle(i % 2 == 0);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const DWORD after = HandleCount();
  EXPECT_LE(after, before + 5) << "before " << before << ", after " << after;

  // Listeners made and dropped give their handles back as well.
  for (int i = 0; i < 50; ++i) {
    auto another = ListenPipe(UniquePipeName("zv-win-test"));
    ASSERT_TRUE(another.ok()) << another.error().message();
  }
  EXPECT_LE(HandleCount(), after + 5);
}

}  // namespace
}  // namespace zorvane
