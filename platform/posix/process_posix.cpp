#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/proc_stat.h"
#include "platform/process.h"
#include "platform/thread.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zorvane {
namespace {

// The children StartProcess started and nobody has reaped yet. Any other
// child of this process was passed to it by an ending parent. Spawns hold the
// lock until their child is listed, so that EndOrphanedChildren, which holds
// it from its look at the children to its kills, never takes a child just
// started for an orphan.
struct StartedChildren {
  Mutex mu;
  std::unordered_set<pid_t> pids GUARDED_BY(mu);
};

StartedChildren& Started() {
  static StartedChildren* started = new StartedChildren();
  return *started;
}

// After the reap: the id may be anyone's now.
void ForgetChild(pid_t pid) {
  StartedChildren& started = Started();
  MutexLock lock(started.mu);
  started.pids.erase(pid);
}

// Collects a captured stream on a thread of its own, so that a child that
// writes much to both streams never blocks on a full pipe. The thread stops
// at the end of the pipe, or when Take asks it to: then it reads what the
// pipe holds at that moment and stops, for the end may never come while a
// descendant of the child holds the write end.
class PipeReader {
 public:
  // Starts reading `read_end` on a thread named `name`.
  static Result<std::unique_ptr<PipeReader>> Start(ScopedFd read_end,
                                                   std::string name) {
    // The write end is another open file: only our reads stop blocking.
    int flags = ::fcntl(read_end.get(), F_GETFL);
    if (flags < 0 ||
        ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return ErrnoError("fcntl", errno);
    }
    ScopedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return ErrnoError("eventfd", errno);
    std::unique_ptr<PipeReader> reader(
        new PipeReader(std::move(read_end), std::move(wake)));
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
  PipeReader(ScopedFd fd, ScopedFd wake)
      : fd_(std::move(fd)), wake_(std::move(wake)) {}

  void stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // An eventfd write only fails when the counter would overflow, which
    // one write per reader never comes near.
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  void run() {
    struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) {
        drainAvailable();
        return;
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(fd_.get(), buffer_, sizeof buffer_);
      if (n > 0) {
        data_.append(buffer_, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        return;
      }
    }
  }

  // Reads what the pipe holds now and no more, so that a descendant that
  // keeps writing cannot keep us here.
  void drainAvailable() {
    int available = 0;
    if (::ioctl(fd_.get(), FIONREAD, &available) != 0) return;
    while (available > 0) {
      size_t want = std::min(static_cast<size_t>(available), sizeof buffer_);
      ssize_t n = ::read(fd_.get(), buffer_, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data_.append(buffer_, static_cast<size_t>(n));
      available -= static_cast<int>(n);
    }
  }

  const ScopedFd fd_;
  const ScopedFd wake_;  // an eventfd that Take writes to
  // Written by the thread alone until it is joined.
  std::string data_;
  char buffer_[4096];
  std::thread thread_;
};

int64_t ExitCodeOf(const siginfo_t& info) {
  return info.si_code == CLD_EXITED
             ? static_cast<int64_t>(info.si_status & 0xff)
             : 128 + static_cast<int64_t>(info.si_status);
}

// A contained process leads a process group of its own, and the group is
// what TerminateTree and the destructor kill. Why that kill never reaches
// anyone else's processes:
// - The group's id is the leader's pid. The kernel hands an id out again
//   only once no process, running or zombie, holds it as its pid or group.
//   So the leader is not reaped while the group may still be signalled:
//   Wait reads its status with WNOWAIT and leaves it a zombie, and only
//   killGroupAndReap reaps it, after the group kill. Until then no other
//   process can have our group's id.
// - A member that forks while the kill is delivered does not escape it: the
//   kernel restarts a fork that a group-wide signal interrupts, so the new
//   child is either never made or made in time to be killed.
// - Waiters poll the pidfd without the lock and read the status under it;
//   killGroupAndReap holds the lock from the kill to the reap and keeps the
//   status it reaps, so a concurrent Wait returns that status and never
//   calls waitid on a reaped child.
// What the group cannot hold: a descendant that starts a session or group of
// its own (setsid, setpgid). It outlives TerminateTree; TakeStdout still
// does not wait for it.
class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, ScopedFd pidfd, bool contained,
               std::unique_ptr<PipeReader> out, std::unique_ptr<PipeReader> err)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        contained_(contained),
        stdout_(std::move(out)),
        stderr_(std::move(err)) {}

  ~PosixProcess() override {
    {
      MutexLock lock(mu_);
      if (contained_) {
        // A contained tree ends with its owner, as a job closes on Windows.
        killGroupAndReap().Ignore();
      } else if (!reaped_) {
        // Reap the child if nobody waited, so it does not linger as a
        // zombie; a child still running is left alone.
        siginfo_t info;
        ::memset(&info, 0, sizeof info);
        if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info,
                     WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0) {
          ForgetChild(pid_);
        }
      }
    }
    // The readers stop here at the latest, whoever holds their pipes.
    stdout_.reset();
    stderr_.reset();
  }

  int64_t pid() const override { return pid_; }

  Result<int64_t> Wait() override { return waitFor(-1); }
  Result<int64_t> WaitFor(std::chrono::milliseconds timeout) override {
    return waitFor(timeout.count());
  }

  bool HasExited() override { return leaderEnded(0); }

  Error Terminate() override {
    // The pidfd names this process only, even after its id is reused.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) !=
        0) {
      return ErrnoError("kill " + std::to_string(pid_), errno);
    }
    return {};
  }

  Error TerminateTree() override {
    if (!contained_) return Terminate();
    MutexLock lock(mu_);
    return killGroupAndReap();
  }

  Error Interrupt() override {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGINT, nullptr, 0) !=
        0) {
      return ErrnoError("interrupt " + std::to_string(pid_), errno);
    }
    return {};
  }

  std::string TakeStdout() override {
    return stdout_ ? stdout_->Take() : std::string();
  }
  std::string TakeStderr() override {
    return stderr_ ? stderr_->Take() : std::string();
  }
  intptr_t end_handle() const override { return pidfd_.get(); }

 private:
  // Whether the process has ended within `timeout_ms` (-1: no limit). The
  // pidfd reads ready once the process is a zombie, and stays so after the
  // reap.
  bool leaderEnded(int64_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    struct pollfd pfd = {pidfd_.get(), POLLIN, 0};
    for (;;) {
      int wait_ms = -1;
      if (timeout_ms >= 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 Clock::now());
        wait_ms =
            static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      }
      int n = ::poll(&pfd, 1, wait_ms);
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  Result<int64_t> waitFor(int64_t timeout_ms) {
    // No lock while waiting: TerminateTree may run meanwhile.
    if (!leaderEnded(timeout_ms)) {
      if (timeout_ms < 0)
        return ErrnoError("wait " + std::to_string(pid_), errno);
      return Error::Msg("wait " + std::to_string(pid_) + ": timed out",
                        ErrorKind::kTimedOut);
    }
    MutexLock lock(mu_);
    if (exit_code_) return *exit_code_;
    siginfo_t info;
    ::memset(&info, 0, sizeof info);
    // A contained leader stays a zombie, holding its group's id.
    const int options = WEXITED | (contained_ ? WNOWAIT : 0);
    while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info,
                    options) != 0) {
      if (errno != EINTR)
        return ErrnoError("wait " + std::to_string(pid_), errno);
    }
    exit_code_ = ExitCodeOf(info);
    reaped_ = !contained_;
    if (reaped_) ForgetChild(pid_);
    return *exit_code_;
  }

  // Kills the contained group, then reaps its leader, which frees the
  // group's id; once reaped, the group is never signalled again.
  Error killGroupAndReap() REQUIRES(mu_) {
    if (reaped_) return {};
    Error err;
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
      err = ErrnoError("kill group " + std::to_string(pid_), errno);
      // The leader may be beyond our reach: reap it only if it has ended.
      if (!leaderEnded(0)) return err;
    }
    // SIGKILL cannot be caught; the leader ends as soon as the kernel lets
    // it, and is then reaped.
    leaderEnded(-1);
    siginfo_t info;
    ::memset(&info, 0, sizeof info);
    int rc;
    while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info,
                          WEXITED)) != 0 &&
           errno == EINTR) {
    }
    if (rc == 0 && !exit_code_) exit_code_ = ExitCodeOf(info);
    reaped_ = true;
    ForgetChild(pid_);
    return err;
  }

  const pid_t pid_;
  const ScopedFd pidfd_;
  const bool contained_;
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
  Mutex mu_;
  std::optional<int64_t> exit_code_ GUARDED_BY(mu_);
  bool reaped_ GUARDED_BY(mu_) = false;
};

std::vector<std::string> BuildEnvironment(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    // systemd's notification socket is the Core's alone: a child that wrote
    // to it would speak for the service.
    if (key == "NOTIFY_SOCKET") continue;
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
  if (spec.new_process_group || spec.contain) {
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
    } else if (spec.output != nullptr) {
      posix_spawn_file_actions_adddup2(
          &actions, static_cast<int>(spec.output->write_end()), 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (spec.capture_stderr) {
      if (Error err = make_pipe(err_read, err_write)) return err;
      posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    } else if (spec.output != nullptr) {
      posix_spawn_file_actions_adddup2(
          &actions, static_cast<int>(spec.output->write_end()), 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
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
  int rc;
  {
    StartedChildren& started = Started();
    MutexLock lock(started.mu);
    rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(),
                       envp.data());
    if (rc == 0) started.pids.insert(pid);
  }
  if (rc != 0) return ErrnoError("fork/exec " + spec.program, rc);
  // Only the child holds the write ends now: their end is the child's.
  out_write.Reset();
  err_write.Reset();
  // The child is not reaped until we wait, so its id cannot be reused
  // before the pidfd holds it.
  ScopedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    int err = errno;
    ::kill(spec.contain ? -pid : pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ForgetChild(pid);
    return ErrnoError("pidfd_open", err);
  }
  return std::unique_ptr<Process>(std::make_unique<PosixProcess>(
      pid, std::move(pidfd), spec.contain, std::move(out_reader),
      std::move(err_reader)));
}

namespace {

// The children of this process: what each of its threads' children file
// lists, or, where the kernel keeps no such file, what /proc shows with this
// process as the parent.
std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> children;
  auto add_all = [&](const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
      size_t end = text.find(' ', i);
      if (end == std::string::npos) end = text.size();
      if (end > i)
        children.push_back(std::atoi(text.substr(i, end - i).c_str()));
      i = end + 1;
    }
  };
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      auto text = ReadWholeFile(std::string("/proc/self/task/") +
                                entry->d_name + "/children");
      if (!text.ok()) continue;
      listed = true;
      add_all(*text);
    }
    ::closedir(tasks);
  }
  if (listed) return children;
  const pid_t self = ::getpid();
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      auto text =
          ReadWholeFile(std::string("/proc/") + entry->d_name + "/stat");
      if (!text.ok()) continue;
      std::optional<ProcStat> stat = ParseProcStat(*text);
      if (stat && stat->ppid == self) {
        children.push_back(std::atoi(entry->d_name));
      }
    }
    ::closedir(proc);
  }
  return children;
}

// Reaps `pid`, killed already, waiting a little for a process that the kernel
// has yet to let go (uninterruptible sleep); one it does not let go of in time
// is reaped by a later call.
void ReapKilled(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    pid_t rc = ::waitpid(pid, nullptr, WNOHANG);
    if (rc == pid || (rc < 0 && errno != EINTR)) return;
    if (Clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Error BecomeChildReaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return ErrnoError("prctl(PR_SET_CHILD_SUBREAPER)", errno);
  }
  return {};
}

Result<int64_t> EndOrphanedChildren() {
  int64_t ended = 0;
  // Each round ends the orphans of the round before, whose children pass to
  // this process as they end. A tree that keeps forking is bounded by the
  // rounds.
  for (int round = 0; round < 64; ++round) {
    std::vector<pid_t> orphans;
    {
      StartedChildren& started = Started();
      MutexLock lock(started.mu);
      for (pid_t pid : ChildrenOfThisProcess()) {
        if (pid <= 0 || started.pids.count(pid) != 0) continue;
        // A child, unreaped: the id is still this process's child's.
        if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) {
          orphans.push_back(pid);
        }
      }
    }
    if (orphans.empty()) break;
    for (pid_t pid : orphans) ReapKilled(pid);
    ended += static_cast<int64_t>(orphans.size());
  }
  return ended;
}

}  // namespace zorvane
