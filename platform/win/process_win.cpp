#include <windows.h>

#include <map>
#include <vector>
#include <thread>

#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

// Reads a pipe to its end on a thread of its own.
class PipeReader {
 public:
  void Start(ScopedHandle h) {
    h_ = std::move(h);
    thread_ = std::thread([this] {
      char buffer[4096];
      DWORD n = 0;
      while (::ReadFile(h_.get(), buffer, sizeof buffer, &n, nullptr) &&
             n > 0) {
        data_.append(buffer, n);
      }
    });
  }
  std::string Take() {
    if (thread_.joinable()) thread_.join();
    return std::move(data_);
  }
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  ScopedHandle h_;
  std::string data_;
  std::thread thread_;
};

class WinProcess final : public Process {
 public:
  WinProcess(DWORD pid, ScopedHandle process)
      : pid_(pid), process_(std::move(process)) {}

  int64_t pid() const override { return pid_; }

  Result<int64_t> Wait() override { return waitFor(INFINITE); }
  Result<int64_t> WaitFor(std::chrono::milliseconds timeout) override {
    return waitFor(static_cast<DWORD>(timeout.count()));
  }

  bool HasExited() override {
    return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
  }

  Error Terminate() override {
    if (!::TerminateProcess(process_.get(), 1)) {
      return LastWinError("TerminateProcess " + std::to_string(pid_));
    }
    return {};
  }

  Error Interrupt() override {
    return Error::Msg("interrupt " + std::to_string(pid_) +
                      ": not supported for a child on Windows");
  }

  std::string TakeStdout() override { return stdout_.Take(); }
  std::string TakeStderr() override { return stderr_.Take(); }

  PipeReader stdout_;
  PipeReader stderr_;

 private:
  Result<int64_t> waitFor(DWORD timeout_ms) {
    DWORD rc = ::WaitForSingleObject(process_.get(), timeout_ms);
    if (rc == WAIT_TIMEOUT) {
      return Error::Msg("wait " + std::to_string(pid_) + ": timed out",
                        ErrorKind::kTimedOut);
    }
    if (rc != WAIT_OBJECT_0) {
      return LastWinError("wait " + std::to_string(pid_));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      return LastWinError("GetExitCodeProcess");
    }
    return static_cast<int64_t>(code);
  }

  const DWORD pid_;
  ScopedHandle process_;
};

// A UTF-16 environment block: the inherited variables with those that the
// ProcessSpec adds or replaces, sorted without regard to case as Windows
// expects.
std::wstring BuildEnvironmentBlock(const ProcessSpec& spec) {
  struct CaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
      return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
    }
  };
  std::map<std::wstring, std::wstring, CaseLess> vars;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (wchar_t* p = strings; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring entry = p;
    // Entries such as "=C:=C:\dir" begin with '='; keep them whole.
    size_t eq = entry.find(L'=', 1);
    vars[entry.substr(0, eq)] =
        eq == std::wstring::npos ? L"" : entry.substr(eq + 1);
  }
  if (strings) ::FreeEnvironmentStringsW(strings);
  for (const auto& [key, value] : spec.env) vars[Widen(key)] = Widen(value);
  std::wstring block;
  for (const auto& [key, value] : vars) {
    block += key;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

Error MakeInheritablePipe(ScopedHandle* read, ScopedHandle* write) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE r, w;
  if (!::CreatePipe(&r, &w, &sa, 0)) return LastWinError("CreatePipe");
  read->Reset(r);
  write->Reset(w);
  // Only the child's end is inherited.
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return {};
}

}  // namespace

Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec) {
  std::string command_line = QuoteWindowsArg(spec.program);
  for (const std::string& arg : spec.args) {
    command_line += ' ';
    command_line += QuoteWindowsArg(arg);
  }
  std::wstring wide_command_line = Widen(command_line);

  STARTUPINFOW si;
  ::ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  ScopedHandle null_in, null_out, out_read, out_write, err_read, err_write;
  BOOL inherit = FALSE;
  if (!spec.inherit_stdio) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    null_in.Reset(::CreateFileW(L"NUL", GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr));
    null_out.Reset(::CreateFileW(L"NUL", GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr));
    if (!null_in.valid() || !null_out.valid()) return LastWinError("open NUL");
    if (spec.capture_stdout) {
      if (Error err = MakeInheritablePipe(&out_read, &out_write)) return err;
    }
    if (spec.capture_stderr) {
      if (Error err = MakeInheritablePipe(&err_read, &err_write)) return err;
    }
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in.get();
    si.hStdOutput = spec.capture_stdout ? out_write.get() : null_out.get();
    si.hStdError = spec.capture_stderr ? err_write.get() : null_out.get();
    inherit = TRUE;
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (spec.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  std::wstring env_block = BuildEnvironmentBlock(spec);
  std::wstring working_dir = Widen(spec.working_dir);

  // The child inherits its three standard handles and nothing else: not the
  // pipes of other children started at the same time, nor our own output.
  STARTUPINFOEXW six;
  ::ZeroMemory(&six, sizeof six);
  six.StartupInfo = si;
  six.StartupInfo.cb = sizeof six;
  std::vector<char> attribute_storage;
  HANDLE inherited[3] = {si.hStdInput, si.hStdOutput, si.hStdError};
  DWORD inherited_count = si.hStdOutput == si.hStdError ? 2 : 3;
  if (inherited_count == 2) inherited[1] = si.hStdOutput;
  if (inherit) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(
        attribute_storage.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                    inherited, inherited_count * sizeof(HANDLE),
                                    nullptr, nullptr)) {
      six.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }
  PROCESS_INFORMATION pi;
  ::ZeroMemory(&pi, sizeof pi);
  BOOL created =
      ::CreateProcessW(Widen(spec.program).c_str(), wide_command_line.data(),
                       nullptr, nullptr, inherit, flags, env_block.data(),
                       working_dir.empty() ? nullptr : working_dir.c_str(),
                       reinterpret_cast<STARTUPINFOW*>(&six), &pi);
  DWORD create_error = ::GetLastError();
  if (six.lpAttributeList) ::DeleteProcThreadAttributeList(six.lpAttributeList);
  if (!created) return WinError("fork/exec " + spec.program, create_error);
  ::CloseHandle(pi.hThread);
  auto process =
      std::make_unique<WinProcess>(pi.dwProcessId, ScopedHandle(pi.hProcess));
  out_write.Reset();
  err_write.Reset();
  if (out_read.valid()) process->stdout_.Start(std::move(out_read));
  if (err_read.valid()) process->stderr_.Start(std::move(err_read));
  return std::unique_ptr<Process>(std::move(process));
}

}  // namespace zorvane
