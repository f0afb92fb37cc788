/*
 * Finds out which process serves a named pipe and decides whether the name is left to it.
 * CheckPipeHolder drives the rest: FindPipeHolder connects as a client to learn the server's
 * process id and then queries that process, IsCoreHolder judges the result, and PipeSquattedError
 * words the refusal. Details that cannot be read keep their defaults and so count against a holder
 * whose pid is known, while a holder that is not found leaves the caller's error as it was.
 */
#include "platform/win/pipe_holder.h"

#include <sddl.h>

#include <cctype>
#include <vector>

#include "platform/win/win_util.h"

namespace zorvane {
namespace {

// Has to stay in lower case, since IsCoreHolder lowers only the path's characters before
// comparing.
constexpr std::string_view kCoreImage = "zorvane-core.exe";
constexpr DWORD kBusyWaitMs = 1000;
constexpr int kBusyWaits = 2;

// DOMAIN\user where the system can name the account; the SID's string form
// otherwise.
std::string AccountName(PSID sid) {
  WCHAR name[256];
  WCHAR domain[256];
  DWORD name_size = ARRAYSIZE(name);
  DWORD domain_size = ARRAYSIZE(domain);
  SID_NAME_USE use;
  // A name too long for these buffers fails the lookup as well and falls through to the SID text.
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size,
                          &use)) {
    // On success the sizes no longer count the terminating null, so they serve as string lengths.
    std::wstring account(domain, domain_size);
    if (!account.empty()) account += L'\\';
    account.append(name, name_size);
    return Narrow(account);
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "";
  std::string account = Narrow(text);
  ::LocalFree(text);
  return account;
}

// A client handle on the pipe at `path`, waiting briefly for a free
// instance; invalid when there is none to have.
ScopedHandle OpenAsClient(const std::wstring& path) {
  for (int waits = 0;; ++waits) {
    // Identification only: the holder may learn who we are, not act as us.
    ScopedHandle h(::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h.valid()) return h;
    // With kBusyWaits at 2 the pipe is opened up to three times, with a wait of at most 1000 ms
    // after the first and second busy result; the third gives up.
    if (::GetLastError() != ERROR_PIPE_BUSY || waits == kBusyWaits) return {};
    // Fails at once when the pipe is gone; the next open says so again.
    ::WaitNamedPipeW(path.c_str(), kBusyWaitMs);
  }
}

}  // namespace

std::optional<PipeHolder> FindPipeHolder(const std::wstring& path) {
  PipeHolder holder;
  {
    ScopedHandle client = OpenAsClient(path);
    if (!client.valid()) return std::nullopt;
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(client.get(), &pid) || pid == 0) {
      return std::nullopt;
    }
    holder.pid = pid;
  }
  ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, holder.pid));
  // From here on a failed query returns what has been read so far instead of nullopt, because the
  // pid alone already tells that someone holds the pipe.
  if (!process.valid()) return holder;
  WCHAR image[MAX_PATH * 4];
  DWORD image_size = ARRAYSIZE(image);
  if (::QueryFullProcessImageNameW(process.get(), 0, image, &image_size)) {
    holder.image = Narrow(std::wstring_view(image, image_size));
  }
  std::vector<BYTE> sid = TokenUserSid(process.get());
  if (sid.empty()) return holder;
  holder.account = AccountName(sid.data());
  holder.local_system = ::IsWellKnownSid(sid.data(), WinLocalSystemSid);
  std::vector<BYTE> own = TokenUserSid(::GetCurrentProcess());
  // Two unreadable SIDs must not pass for a match, hence the check for an empty one.
  holder.same_account = !own.empty() && ::EqualSid(sid.data(), own.data());
  return holder;
}

bool IsCoreHolder(std::string_view image_path, bool local_system,
                  bool same_account) {
  if (!local_system && !same_account) return false;
  // Keeps what follows the last separator of either kind: C:\x\Zorvane-Core.EXE gives
  // Zorvane-Core.EXE, whose 16 characters match in length. A path without a separator is compared
  // whole, and an empty one fails the length check.
  size_t slash = image_path.find_last_of("\\/");
  std::string_view base = slash == std::string_view::npos
                              ? image_path
                              : image_path.substr(slash + 1);
  if (base.size() != kCoreImage.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    if (std::tolower(static_cast<unsigned char>(base[i])) != kCoreImage[i]) {
      return false;
    }
  }
  return true;
}

Error PipeSquattedError(const std::string& display_name,
                        const PipeHolder& holder, DWORD code) {
  auto known = [](const std::string& s) {
    return s.empty() ? std::string("unknown") : s;
  };
  return Error::Msg("open " + display_name +
                        ": held by PID=" + std::to_string(holder.pid) + " (" +
                        known(holder.image) + ", " + known(holder.account) +
                        "), not a Core",
                    ErrorKind::kPipeSquatted, code);
}

Error CheckPipeHolder(const std::string& display_name, Error in_use) {
  std::optional<PipeHolder> holder = FindPipeHolder(Widen(display_name));
  // This process's own listener is a Core's claim, whatever the program.
  if (!holder || holder->pid == ::GetCurrentProcessId() ||
      IsCoreHolder(holder->image, holder->local_system, holder->same_account)) {
    return in_use;
  }
  // Carries over the system code of the failed claim, so only the kind and the message change.
  return PipeSquattedError(display_name, *holder,
                           static_cast<DWORD>(in_use.system_code()));
}

}  // namespace zorvane
