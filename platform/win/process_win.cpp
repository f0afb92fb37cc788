#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/thread.h"
#include "platform/win/inherited_handles.h"
#include "platform/win/process_flags.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

// Collects a captured stream on a thread of its own, so that a child that
// writes much to both streams never blocks on a full pipe. The read end is
// overlapped, so the thread can stop without the pipe's end: when Take asks,
// it cancels its read, takes what the pipe holds at that moment and stops,
// for the end may never come while a descendant holds the write end.
class PipeReader {
 public:
  // Starts reading `read_end` (opened for overlapped I/O) on a thread named
  // `name`.
  static Result<std::unique_ptr<PipeReader>> Start(ScopedHandle read_end,
                                                   std::string name) {
    ScopedHandle io(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io.valid() || !wake.valid()) return LastWinError("CreateEvent");
    std::unique_ptr<PipeReader> reader(
        new PipeReader(std::move(read_end), std::move(io), std::move(wake)));
    PipeReader* self = reader.get();
    Result<std::thread> thread =
        StartThread(std::move(name), [self] { self->run(); });
    if (!thread.ok()) return thread.error();
    reader->thread_ = std::move(thread).value();
    return reader;
  }

  ~PipeReader() { stop(); }

  // Stops the reader and returns what it read; empty on a second call.
  std::string Take() {
    stop();
    return std::move(data_);
  }

 private:
  PipeReader(ScopedHandle h, ScopedHandle io, ScopedHandle wake)
      : h_(std::move(h)), io_(std::move(io)), wake_(std::move(wake)) {}

  void stop() {
    if (!thread_.joinable()) return;
    ::SetEvent(wake_.get());
    thread_.join();
  }

  bool wakeRequested() {
    return ::WaitForSingleObject(wake_.get(), 0) == WAIT_OBJECT_0;
  }

  void run() {
    for (;;) {
      if (wakeRequested()) {
        drainAvailable();
        return;
      }
      OVERLAPPED ov;
      ::ZeroMemory(&ov, sizeof ov);
      ov.hEvent = io_.get();
      if (!::ReadFile(h_.get(), buffer_, sizeof buffer_, nullptr, &ov) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        return;  // ERROR_BROKEN_PIPE: every writer has gone
      }
      HANDLE events[2] = {io_.get(), wake_.get()};
      DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woke != WAIT_OBJECT_0) ::CancelIoEx(h_.get(), &ov);
      // The read is over (done or cancelled) once this returns, so `ov`
      // and the buffer are free again; a read that completed before the
      // cancel still counts.
      DWORD n = 0;
      if (::GetOverlappedResult(h_.get(), &ov, &n, TRUE)) {
        data_.append(buffer_, n);
      } else if (::GetLastError() != ERROR_OPERATION_ABORTED) {
        return;
      }
    }
  }

  // Reads what the pipe holds now and no more, so that a descendant that
  // keeps writing cannot keep us here.
  void drainAvailable() {
    DWORD available = 0;
    if (!::PeekNamedPipe(h_.get(), nullptr, 0, nullptr, &available, nullptr)) {
      return;
    }
    while (available > 0) {
      OVERLAPPED ov;
      ::ZeroMemory(&ov, sizeof ov);
      ov.hEvent = io_.get();
      DWORD want = std::min<DWORD>(available, sizeof buffer_);
      if (!::ReadFile(h_.get(), buffer_, want, nullptr, &ov)) {
        if (::GetLastError() != ERROR_IO_PENDING) return;
        // The bytes are there, so this is not expected to wait; should it,
        // it is cancelled rather than waited for.
        if (::WaitForSingleObject(io_.get(), 0) != WAIT_OBJECT_0) {
          ::CancelIoEx(h_.get(), &ov);
        }
      }
      DWORD n = 0;
      if (!::GetOverlappedResult(h_.get(), &ov, &n, TRUE) || n == 0) return;
      data_.append(buffer_, n);
      available -= std::min(available, n);
    }
  }

  const ScopedHandle h_;
  const ScopedHandle io_;    // completion of the pending read
  const ScopedHandle wake_;  // set by Take
  // Written by the thread alone until it is joined.
  std::string data_;
  char buffer_[4096];
  std::thread thread_;
};

// How long Terminate and TerminateTree wait for what they ended to be gone.
constexpr std::chrono::milliseconds kEndWait{5000};

// A contained process runs in a job object of its own with kill-on-close and
// no breakaway, so everything it starts stays in the job: TerminateTree ends
// the job, and closing our handle, the only one, ends it as well.
class WinProcess final : public Process {
 public:
  WinProcess(DWORD pid, ScopedHandle process, ScopedHandle job,
             std::unique_ptr<PipeReader> out, std::unique_ptr<PipeReader> err)
      : pid_(pid),
        process_(std::move(process)),
        job_(std::move(job)),
        stdout_(std::move(out)),
        stderr_(std::move(err)) {}

  ~WinProcess() override {
    job_.Reset();
    // The readers stop here at the latest, whoever holds their pipes.
    stdout_.reset();
    stderr_.reset();
  }

  int64_t pid() const override { return pid_; }

  Result<int64_t> Wait() override { return waitFor(INFINITE); }
  Result<int64_t> WaitFor(std::chrono::milliseconds timeout) override {
    return waitFor(static_cast<DWORD>(
        std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1)));
  }

  bool HasExited() override {
    return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
  }

  Error Terminate() override {
    if (!::TerminateProcess(process_.get(), 1)) {
      return LastWinError("TerminateProcess " + std::to_string(pid_));
    }
    // As in TerminateTree: gone, and its image free, before this returns.
    ::WaitForSingleObject(process_.get(), static_cast<DWORD>(kEndWait.count()));
    return {};
  }

  Error TerminateTree() override {
    if (!job_.valid()) return Terminate();
    if (!::TerminateJobObject(job_.get(), 1)) {
      return LastWinError("TerminateJobObject " + std::to_string(pid_));
    }
    // Termination is asynchronous, and an image stays locked until its
    // process is gone: a rename or delete of the build may come next.
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    ::WaitForSingleObject(process_.get(), static_cast<DWORD>(kEndWait.count()));
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    while (::QueryInformationJobObject(job_.get(),
                                       JobObjectBasicAccountingInformation,
                                       &info, sizeof info, nullptr) &&
           info.ActiveProcesses > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      ::Sleep(10);
    }
    return {};
  }

  Error Interrupt() override {
    return Error::Msg("interrupt " + std::to_string(pid_) +
                      ": not supported for a child on Windows");
  }

  std::string TakeStdout() override {
    return stdout_ ? stdout_->Take() : std::string();
  }
  std::string TakeStderr() override {
    return stderr_ ? stderr_->Take() : std::string();
  }
  intptr_t end_handle() const override {
    return reinterpret_cast<intptr_t>(process_.get());
  }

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
  const ScopedHandle process_;
  ScopedHandle job_;  // none unless contained
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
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

// A job that ends everything in it when its last handle closes, and lets
// nothing break away from it.
Result<ScopedHandle> MakeKillOnCloseJob() {
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return LastWinError("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  ::ZeroMemory(&limits, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits)) {
    return LastWinError("SetInformationJobObject");
  }
  return job;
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
      if (Error err = MakeOverlappedPipe(&out_read, &out_write)) return err;
    }
    if (spec.capture_stderr) {
      if (Error err = MakeOverlappedPipe(&err_read, &err_write)) return err;
    }
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in.get();
    HANDLE other_out = spec.output != nullptr
                           ? reinterpret_cast<HANDLE>(spec.output->write_end())
                           : null_out.get();
    si.hStdOutput = spec.capture_stdout ? out_write.get() : other_out;
    si.hStdError = spec.capture_stderr ? err_write.get() : other_out;
    inherit = TRUE;
  }

  // The readers run before the child does: a reader that cannot start is an
  // error before anything was started.
  std::unique_ptr<PipeReader> out_reader, err_reader;
  if (out_read.valid()) {
    auto reader = PipeReader::Start(std::move(out_read), "proc-stdout");
    if (!reader.ok()) return reader.error();
    out_reader = std::move(reader).value();
  }
  if (err_read.valid()) {
    auto reader = PipeReader::Start(std::move(err_read), "proc-stderr");
    if (!reader.ok()) return reader.error();
    err_reader = std::move(reader).value();
  }

  DWORD flags = CreationFlags(spec);
  // A contained child starts suspended and runs only once it is in its job,
  // so nothing it starts can be outside.
  ScopedHandle job;
  if (spec.contain) {
    Result<ScopedHandle> made = MakeKillOnCloseJob();
    if (!made.ok()) return made.error();
    job = std::move(made).value();
  }
  std::wstring env_block = BuildEnvironmentBlock(spec);
  std::wstring working_dir = Widen(spec.working_dir);

  // The child inherits its three standard handles and nothing else: not the
  // pipes of other children started at the same time, nor our own output.
  STARTUPINFOEXW six;
  ::ZeroMemory(&six, sizeof six);
  six.StartupInfo = si;
  six.StartupInfo.cb = sizeof six;
  std::optional<InheritedHandleList> handle_list;
  if (inherit) {
    std::vector<HANDLE> inherited = {si.hStdInput, si.hStdOutput};
    if (si.hStdError != si.hStdOutput) inherited.push_back(si.hStdError);
    Result<InheritedHandleList> made =
        InheritedHandleList::Make(std::move(inherited));
    if (!made.ok()) return made.error().Wrap("fork/exec " + spec.program);
    handle_list.emplace(std::move(made).value());
    six.lpAttributeList = handle_list->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi;
  ::ZeroMemory(&pi, sizeof pi);
  BOOL created =
      ::CreateProcessW(Widen(spec.program).c_str(), wide_command_line.data(),
                       nullptr, nullptr, inherit, flags, env_block.data(),
                       working_dir.empty() ? nullptr : working_dir.c_str(),
                       reinterpret_cast<STARTUPINFOW*>(&six), &pi);
  DWORD create_error = ::GetLastError();
  if (!created) return WinError("fork/exec " + spec.program, create_error);
  ScopedHandle process(pi.hProcess);
  ScopedHandle thread(pi.hThread);
  // Only the child holds the write ends now: their end is the child's.
  out_write.Reset();
  err_write.Reset();
  if (spec.contain) {
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
      Error err = LastWinError("AssignProcessToJobObject");
      ::TerminateProcess(process.get(), 1);
      return err;
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      Error err = LastWinError("ResumeThread");
      ::TerminateJobObject(job.get(), 1);
      return err;
    }
  }
  return std::unique_ptr<Process>(std::make_unique<WinProcess>(
      pi.dwProcessId, std::move(process), std::move(job), std::move(out_reader),
      std::move(err_reader)));
}

// A job holds every descendant of a contained process, however it detaches
// from its parent, and ends them with the job: nothing is passed on.
Error BecomeChildReaper() { return {}; }

Result<int64_t> EndOrphanedChildren() { return int64_t{0}; }

}  // namespace zorvane
