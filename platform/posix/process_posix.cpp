#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "platform/mutex.h"
#include "platform/posix/posix_error.h"
#include "platform/process.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zorvane {
namespace {

// Reads a pipe to its end on a thread of its own, so that a child that
// writes much to both streams never blocks on a full pipe.
class PipeReader {
 public:
  void Start(ScopedFd fd) {
    fd_ = std::move(fd);
    thread_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
          data_.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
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
  ScopedFd fd_;
  std::string data_;
  std::thread thread_;
};

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, ScopedFd pidfd)
      : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~PosixProcess() override {
    // Reap the child if nobody waited, so it does not linger as a zombie;
    // a child still running is left alone.
    MutexLock lock(mu_);
    if (!exit_code_) {
      siginfo_t info;
      ::memset(&info, 0, sizeof info);
      ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info,
               WEXITED | WNOHANG);
    }
  }

  int64_t pid() const override { return pid_; }

  Result<int64_t> Wait() override { return waitFor(-1); }
  Result<int64_t> WaitFor(std::chrono::milliseconds timeout) override {
    return waitFor(static_cast<int>(timeout.count()));
  }

  bool HasExited() override {
    struct pollfd pfd = {pidfd_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
  }

  Error Terminate() override {
    // The pidfd names this process only, even after its id is reused.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) !=
        0) {
      return ErrnoError("kill " + std::to_string(pid_), errno);
    }
    return {};
  }

  Error Interrupt() override {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGINT, nullptr, 0) !=
        0) {
      return ErrnoError("interrupt " + std::to_string(pid_), errno);
    }
    return {};
  }

  std::string TakeStdout() override { return stdout_.Take(); }
  std::string TakeStderr() override { return stderr_.Take(); }

  PipeReader stdout_;
  PipeReader stderr_;

 private:
  Result<int64_t> waitFor(int timeout_ms) {
    MutexLock lock(mu_);
    if (exit_code_) return *exit_code_;
    struct pollfd pfd = {pidfd_.get(), POLLIN, 0};
    for (;;) {
      int n = ::poll(&pfd, 1, timeout_ms);
      if (n > 0) break;
      if (n == 0) {
        return Error::Msg("wait " + std::to_string(pid_) + ": timed out",
                          ErrorKind::kTimedOut);
      }
      if (errno != EINTR)
        return ErrnoError("wait " + std::to_string(pid_), errno);
    }
    siginfo_t info;
    ::memset(&info, 0, sizeof info);
    while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info,
                    WEXITED) != 0) {
      if (errno != EINTR)
        return ErrnoError("wait " + std::to_string(pid_), errno);
    }
    int64_t code = info.si_code == CLD_EXITED
                       ? static_cast<int64_t>(info.si_status & 0xff)
                       : 128 + static_cast<int64_t>(info.si_status);
    exit_code_ = code;
    return code;
  }

  const pid_t pid_;
  ScopedFd pidfd_;
  Mutex mu_;
  std::optional<int64_t> exit_code_ GUARDED_BY(mu_);
};

std::vector<std::string> BuildEnvironment(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    if (!vars.count(key)) order.push_back(key);
    vars[key] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  for (const auto& [key, value] : spec.env) {
    if (!vars.count(key)) order.push_back(key);
    vars[key] = value;
  }
  std::vector<std::string> out;
  for (const std::string& key : order) out.push_back(key + "=" + vars[key]);
  return out;
}

}  // namespace

Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The child starts with default handling of the stop signals, whatever
  // this process installed.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  ScopedFd out_read, out_write, err_read, err_write;
  auto make_pipe = [](ScopedFd& r, ScopedFd& w) -> Error {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
    return {};
  };
  if (!spec.inherit_stdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.capture_stdout) {
      if (Error err = make_pipe(out_read, out_write)) return err;
      posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (spec.capture_stderr) {
      if (Error err = make_pipe(err_read, err_write)) return err;
      posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  if (!spec.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());
  }

  std::vector<std::string> argv_storage;
  argv_storage.push_back(spec.program);
  argv_storage.insert(argv_storage.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = BuildEnvironment(spec);
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr,
                         argv.data(), envp.data());
  if (rc != 0) return ErrnoError("fork/exec " + spec.program, rc);
  // The child is not reaped until we wait, so its id cannot be reused
  // before the pidfd holds it.
  ScopedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return ErrnoError("pidfd_open", err);
  }
  auto process = std::make_unique<PosixProcess>(pid, std::move(pidfd));
  out_write.Reset();
  err_write.Reset();
  if (out_read.valid()) process->stdout_.Start(std::move(out_read));
  if (err_read.valid()) process->stderr_.Start(std::move(err_read));
  return std::unique_ptr<Process>(std::move(process));
}

}  // namespace zorvane
