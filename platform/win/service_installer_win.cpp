/*
 * Registers, stops and removes a Windows service through the service control manager, along with
 * its event source in the registry and its restart policy. Install creates the service first and
 * then configures it through the same handle, deleting it again when a required step fails. The
 * recovery policy is written in two stages: a single restart action during Install, then a longer
 * list through the `sc` tool in ConfigureRecoveryActions. No state is kept between calls, so
 * methods find the service by name and open their own handles, which close on return.
 */
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_table.h"
#include "platform/service_installer.h"
#include "platform/win/failure_actions.h"
#include "platform/win/scoped_sc_handle.h"
#include "platform/win/service_status_machine.h"
#include "platform/win/win_util.h"

namespace zorvane {

namespace {

constexpr wchar_t kEventLogKeyPrefix[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Error, warning and information.
constexpr DWORD kEventTypesSupported = 7;

// Delay of the single restart action set by Install; ConfigureRecoveryActions later replaces that
// list with delays of 5, 5 and 30 seconds.
constexpr DWORD kRestartDelayMs = 1000;
// 24 hours without a failure set the failure count back to zero. The `sc failure` call repeats
// this number as text, so change both together.
constexpr DWORD kFailureResetSeconds = 86400;

constexpr auto kStopPollInterval = std::chrono::milliseconds(50);
constexpr DWORD kDefaultWaitToKillMs = 20000;
// Added to the system's limit so that a service stopping right at that limit is still seen as
// stopped: by default the wait is 20000 + 100 ms.
constexpr auto kStopWaitSlack = std::chrono::milliseconds(100);

// Owns an open registry key.
class ScopedHkey {
 public:
  ScopedHkey() = default;
  ~ScopedHkey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  // A copy would close the same key twice.
  ScopedHkey(const ScopedHkey&) = delete;
  ScopedHkey& operator=(const ScopedHkey&) = delete;

  HKEY get() const { return key_; }
  // For the calls that open a key into a pointer.
  HKEY* Receive() { return &key_; }

 private:
  // Null until a call fills it through Receive. Receive does not close a key already held, so use
  // one object for one key.
  HKEY key_ = nullptr;
};

// Without quotes, the service manager could take `C:\Program` as the program in `C:\Program
// Files\core.exe`. Pass the path unquoted: one that has both quotes and blanks would be quoted a
// second time.
std::wstring QuotedIfBlank(const std::wstring& path) {
  if (path.find_first_of(L" \t") == std::wstring::npos) return path;
  return L"\"" + path + L"\"";
}

std::wstring CommandLine(const ServiceConfig& config,
                         const std::string& executable) {
  std::wstring line = QuotedIfBlank(Widen(executable));
  for (const std::string& arg : config.arguments) line += L" " + Widen(arg);
  return line;
}

// Install and Uninstall both build the key here, so the key removed is the one that was created.
std::wstring EventLogKey(const std::string& name) {
  return kEventLogKeyPrefix + Widen(name);
}

Error SetDescription(SC_HANDLE service, const std::string& description) {
  // lpDescription is a pointer to non-const text, so it needs a writable buffer that lives until
  // the call returns.
  std::wstring text = Widen(description);
  SERVICE_DESCRIPTIONW info{};
  info.lpDescription = text.data();
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) {
    return LastWinError("ChangeServiceConfig2(description)");
  }
  return {};
}

Error SetFailureActions(SC_HANDLE service) {
  SC_ACTION restart{SC_ACTION_RESTART, kRestartDelayMs};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = kFailureResetSeconds;
  // The manager repeats the last action for further failures, so this one entry covers them all.
  // `restart` is only pointed to and must outlive the call.
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS,
                               &actions)) {
    return LastWinError("ChangeServiceConfig2(failure actions)");
  }
  // Reached only once the action list is stored; a failure above leaves the flag untouched.
  return SetFailureActionsFlag(service);
}

// Gives the service the time its stop takes at the system's shutdown
// (it takes the pre-shutdown control); the system's default is shorter.
Error SetPreshutdownTimeout(SC_HANDLE service) {
  SERVICE_PRESHUTDOWN_INFO info{};
  // The field is in milliseconds and takes the bare count, so kPreshutdownTimeout must be in
  // milliseconds too.
  info.dwPreshutdownTimeout = static_cast<DWORD>(kPreshutdownTimeout.count());
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                               &info)) {
    return LastWinError("ChangeServiceConfig2(pre-shutdown timeout)");
  }
  return {};
}

// `size` is in bytes, and for text it must include the terminating null. The registry call returns
// its error code instead of setting the last error, hence WinError and not LastWinError.
Error SetRegistryValue(HKEY key, const wchar_t* name, DWORD type,
                       const void* data, DWORD size) {
  LSTATUS status = ::RegSetValueExW(key, name, 0, type,
                                    static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) {
    return WinError("RegSetValueEx " + Narrow(name),
                    static_cast<DWORD>(status));
  }
  return {};
}

// Registers the service as an event source of the Application log, whose
// texts come from the message table of the service's own executable; a key
// that is already there is reused.
Error SetupEventLogSource(const std::string& name,
                          const std::string& executable) {
  ScopedHkey key;
  LSTATUS status = ::RegCreateKeyExW(
      HKEY_LOCAL_MACHINE, EventLogKey(name).c_str(), 0, nullptr,
      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.Receive(), nullptr);
  if (status != ERROR_SUCCESS) {
    return WinError("RegCreateKeyEx", static_cast<DWORD>(status));
  }
  const DWORD custom_source = 1;
  if (Error err = SetRegistryValue(key.get(), L"CustomSource", REG_DWORD,
                                   &custom_source, sizeof custom_source)) {
    return err;
  }
  const std::wstring message_file = Widen(executable);
  // The size counts the terminator and is in bytes: a path of 10 characters gives (10 + 1) * 2 =
  // 22.
  if (Error err = SetRegistryValue(
          key.get(), L"EventMessageFile", REG_EXPAND_SZ, message_file.c_str(),
          static_cast<DWORD>((message_file.size() + 1) * sizeof(wchar_t)))) {
    return err;
  }
  return SetRegistryValue(key.get(), L"TypesSupported", REG_DWORD,
                          &kEventTypesSupported, sizeof kEventTypesSupported);
}

// A key that does not exist counts as a failure here, and Uninstall passes it on.
Error RemoveEventLogSource(const std::string& name) {
  LSTATUS status =
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventLogKey(name).c_str());
  if (status != ERROR_SUCCESS) {
    return WinError("RegDeleteKey", static_cast<DWORD>(status));
  }
  return {};
}

// How long the system lets a service take to stop at shutdown:
// WaitToKillServiceTimeout (milliseconds, as text), 20 s when it is absent
// or not a number.
std::chrono::milliseconds WaitToKillServiceTimeout() {
  wchar_t text[64] = {};
  // In bytes, as RegGetValueW expects: 64 characters are 128 bytes. A longer value makes the call
  // fail and so gives the default.
  DWORD size = sizeof text;
  LSTATUS status = ::RegGetValueW(
      HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control",
      L"WaitToKillServiceTimeout", RRF_RT_REG_SZ, nullptr, text, &size);
  if (status != ERROR_SUCCESS) {
    return std::chrono::milliseconds(kDefaultWaitToKillMs);
  }
  try {
    size_t used = 0;
    // Text such as "5000" gives 5 s. stoul throws when there are no digits or the number is too
    // large for unsigned long, and the catch below turns both into the default.
    unsigned long value = std::stoul(std::wstring(text), &used);
    if (used == 0) throw std::invalid_argument("empty");
    return std::chrono::milliseconds(value);
  } catch (const std::exception&) {
    return std::chrono::milliseconds(kDefaultWaitToKillMs);
  }
}

// Call StopAndWait before Uninstall: the system only marks a service for deletion, and removes it
// once it has stopped and its open handles are closed.
class WinServiceInstaller final : public ServiceInstaller {
 public:
  Error Install(const ServiceConfig& config,
                const std::string& executable) override {
    ScopedScHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.valid()) return LastWinError("OpenSCManager");
    const std::wstring name = Widen(config.name);
    // Looked up first so that the caller gets kAlreadyExists for a name in use. If the open fails
    // for whatever reason, CreateService goes ahead and reports its own error.
    ScopedScHandle existing(
        ::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    if (existing.valid()) {
      return Error::Msg("service " + config.name + " already exists",
                        ErrorKind::kAlreadyExists);
    }
    const std::wstring display_name = Widen(config.display_name);
    const std::wstring command_line = CommandLine(config, executable);
    ScopedScHandle service(::CreateServiceW(
        manager.get(), name.c_str(), display_name.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
        command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service.valid()) return LastWinError("CreateService");

    // From here on, a failed required step deletes the new service, so that a later Install does
    // not find it already there. `err` already holds the system code, which the DeleteService call
    // therefore cannot overwrite.
    if (Error err = SetDescription(service.get(), config.description)) {
      ::DeleteService(service.get());
      return err;
    }
    // The SCM's own restart, besides the `sc failure` policy set after the
    // install; a failure here leaves that policy to do the work.
    SetFailureActions(service.get()).Ignore();
    if (Error err = SetPreshutdownTimeout(service.get())) {
      ::DeleteService(service.get());
      return err;
    }
    if (Error err = SetupEventLogSource(config.name, executable)) {
      ::DeleteService(service.get());
      // Only the message is wrapped; kind and system code are carried over so that callers can
      // still tell errors apart.
      return Error::Msg("SetupEventLogSource() failed: " + err.message(),
                        err.kind(), err.system_code());
    }
    return {};
  }

  // Needs an installed service. Failures restart it after 5 s, 5 s and then 30 s, the last delay
  // applying to later failures as well. `sc` wants "reset=" and "actions=" separated from their
  // values by a space, so they are arguments of their own.
  Error ConfigureRecoveryActions(const std::string& name) override {
    // `sc failure` takes the same words in every language.
    if (Error err = RunSystemTool(
            "sc", {"failure", name, "reset=", "86400",
                   "actions=", "restart/5000/restart/5000/restart/30000"})) {
      return err;
    }
    // `sc` has written the action list by now; this second step needs only the right to change the
    // configuration.
    ScopedScHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.valid()) return LastWinError("OpenSCManager");
    ScopedScHandle service(::OpenServiceW(manager.get(), Widen(name).c_str(),
                                          SERVICE_CHANGE_CONFIG));
    if (!service.valid()) return LastWinError("OpenService");
    return SetFailureActionsFlag(service.get());
  }

  // Makes a best effort and reports nothing: it returns alike when the service is missing, has
  // stopped, cannot be queried or runs out of time. A caller that must know the outcome has to
  // query the state itself.
  void StopAndWait(const std::string& name) override {
    ScopedScHandle manager(::OpenSCManagerW(
        nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager.valid()) return;
    ScopedScHandle service(::OpenServiceW(manager.get(), Widen(name).c_str(),
                                          SERVICE_QUERY_CONFIG |
                                              SERVICE_QUERY_STATUS |
                                              SERVICE_START | SERVICE_STOP));
    if (!service.valid()) return;
    SERVICE_STATUS status{};
    // Fails when the service is not running or accepts no stop at present, as ServiceStatusMachine
    // does for most of a start; there is then no stop to wait for.
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      return;
    }
    // The steady clock keeps the limit unaffected by changes to the system time. With the default
    // of 20.1 s and 50 ms sleeps, the loop polls about 400 times at most.
    const auto deadline = std::chrono::steady_clock::now() +
                          WaitToKillServiceTimeout() + kStopWaitSlack;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!::QueryServiceStatus(service.get(), &status)) return;
      if (status.dwCurrentState == SERVICE_STOPPED) return;
      std::this_thread::sleep_for(kStopPollInterval);
    }
  }

  Error Uninstall(const std::string& name) override {
    ScopedScHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.valid()) return LastWinError("OpenSCManager");
    ScopedScHandle service(
        ::OpenServiceW(manager.get(), Widen(name).c_str(), SERVICE_ALL_ACCESS));
    if (!service.valid()) {
      // Read at once, because building the message may make calls that change the last error.
      const DWORD code = ::GetLastError();
      return Error::Msg("service " + name + " is not installed",
                        ErrorKind::kNotFound, code);
    }
    if (!::DeleteService(service.get())) return LastWinError("DeleteService");
    // The service is already marked for deletion here, so an error from this step concerns only
    // the event source.
    if (Error err = RemoveEventLogSource(name)) {
      return Error::Msg("RemoveEventLogSource() failed: " + err.message(),
                        err.kind(), err.system_code());
    }
    return {};
  }

  Result<RecoveryReport> QueryRecoverySettings(
      const std::string& name) override {
    // The API's answer does not depend on the system's language; `sc
    // qfailure`'s labels do, and it is read only where the API cannot answer.
    Result<std::string> report = QueryFailureActionsReport(name);
    if (report.ok()) {
      // The format tag tells the reader which of the two texts it holds, since they must be parsed
      // differently.
      return RecoveryReport{RecoveryReportFormat::kFailureActions,
                            std::move(*report)};
    }
    // The API's own error is dropped here: if `sc` fails too, the caller sees only the error from
    // `sc`.
    std::string out;
    if (Error err = RunSystemTool("sc", {"qfailure", name}, &out)) {
      return err;
    }
    return RecoveryReport{RecoveryReportFormat::kScQfailure, std::move(out)};
  }

  // Writes the whole policy again without comparing it first, so repeating it on intact settings
  // leaves the same policy.
  Error RepairRecoverySettings(const std::string& name) override {
    return ConfigureRecoveryActions(name);
  }
};

}  // namespace

std::unique_ptr<ServiceInstaller> NewSystemServiceInstaller() {
  return std::make_unique<WinServiceInstaller>();
}

}  // namespace zorvane
