#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/proc_stat.h"
#include "platform/posix/procfs_process_table.h"
#include "platform/posix/process_events.h"
#include "platform/posix/script_command.h"
#include "platform/process_table.h"
#include "platform/system.h"

namespace zorvane {
namespace {

// The kernel keeps the name a program was executed under (the last element
// of the path given to execve) as the task's comm, cut to 15 bytes.
constexpr size_t kCommLength = 15;
// The last element of argv[0]; empty when it cannot be read.
std::string Argv0Name(const std::string& proc_dir) {
  Result<std::string> cmdline = ReadWholeFile(proc_dir + "/cmdline");
  if (!cmdline.ok()) return {};
  std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  return argv0.empty() ? std::string() : BaseName(argv0);
}

// The executable file's present path, without the " (deleted)" the kernel
// adds once the file is gone; empty when the link cannot be read (another
// user's process, a process that just ended).
std::string ExePath(const std::string& proc_dir) {
  std::string target(4096, '\0');
  ssize_t n =
      ::readlink((proc_dir + "/exe").c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
  target.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(),
                     kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  return target;
}

// Where `path` leads with every link followed; empty when it leads nowhere.
std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  ::free(resolved);
  return result;
}

// The first line of a regular file, at most 256 bytes of it. Never waits: a
// FIFO or a device in the script's place reads as nothing.
std::string FirstLine(const std::string& path) {
  ScopedFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  char buffer[256];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return {};
  std::string line(buffer, static_cast<size_t>(n));
  return line.substr(0, line.find('\n'));
}

// Whether env, started with the environment the process began with, would
// have found `program` as the process's executable `exe`: through the PATH
// in that environment, or a standard one where it has none.
bool EnvWouldRun(const std::string& proc_dir, const std::string& program,
                 const std::string& exe) {
  std::string path =
      "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  Result<std::string> environ = ReadWholeFile(proc_dir + "/environ");
  if (environ.ok()) {
    std::string_view rest = *environ;
    while (!rest.empty()) {
      std::string_view entry = rest.substr(0, rest.find('\0'));
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
      if (entry.substr(0, 5) == "PATH=") {
        path = std::string(entry.substr(5));
        break;
      }
    }
  }
  std::string_view dirs = path;
  while (!dirs.empty()) {
    std::string_view dir = dirs.substr(0, dirs.find(':'));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    // An empty entry is the working directory: the process's own.
    const std::string base = dir.empty() ? proc_dir + "/cwd"
                             : dir[0] == '/'
                                 ? std::string(dir)
                                 : proc_dir + "/cwd/" + std::string(dir);
    if (RealPath(JoinPath(base, program)) == exe) return true;
  }
  return false;
}

// Whether the process is an interpreter running a script named `image`: its
// argv names the script where the kernel puts it, and the script's "#!"
// line names the very program the process is running. An editor or a pager
// opened on the script is neither.
bool RunsScript(const std::string& proc_dir, const std::string& exe,
                const std::string& image) {
  Result<std::string> cmdline = ReadWholeFile(proc_dir + "/cmdline");
  // Most processes are told apart by this alone.
  if (!cmdline.ok() || cmdline->find(image) == std::string::npos) return false;
  std::optional<std::string> script = ScriptPathFromCmdline(*cmdline);
  if (!script || BaseName(*script) != image) return false;
  const std::string path =
      (*script)[0] == '/' ? *script : proc_dir + "/cwd/" + *script;
  std::optional<Shebang> shebang = ParseShebang(FirstLine(path));
  if (!shebang) return false;
  if (shebang->env_program.empty()) {
    return RealPath(shebang->interpreter) == exe;
  }
  if (shebang->env_program.find('/') != std::string::npos) {
    return RealPath(shebang->env_program) == exe;
  }
  return EnvWouldRun(proc_dir, shebang->env_program, exe);
}

// Whether the kernel's record of the name the process was executed under
// is `image`.
//
// The comm is that record: it survives a rename or removal of the file, but
// the process may change it, and it is cut at 15 bytes, so for a name of 15
// bytes or more it cannot tell "zorvane-command" from "zorvane-command.new".
// Then the full name comes from argv[0], which launchers set to the path
// they executed, as long as it agrees with the comm as far as the comm goes;
// a starter that chose an unrelated argv[0] leaves the present name of the
// executable file as the only witness.
bool RecordedAs(const std::string& proc_dir, const std::string& exe,
                const ProcStat& stat, const std::string& image) {
  const std::string_view truncated =
      std::string_view(image).substr(0, kCommLength);
  if (stat.comm != truncated) return false;
  if (image.size() < kCommLength) return true;
  const std::string argv0 = Argv0Name(proc_dir);
  if (std::string_view(argv0).substr(0, kCommLength) == truncated) {
    return argv0 == image;
  }
  return BaseName(exe) == image;
}

int64_t Nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Process start times count clock ticks from the machine's boot; file times
// are on the wall clock. This places the one beside the other.
class BootClock {
 public:
  BootClock() {
    timespec wall{}, since_boot{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
    booted_ns_ = Nanoseconds(wall) - Nanoseconds(since_boot);
    long ticks = ::sysconf(_SC_CLK_TCK);
    ticks_per_second_ = ticks > 0 ? ticks : 100;
  }

  int64_t booted_ns() const { return booted_ns_; }
  // The wall-clock time of the tick a process started in: never later than
  // its start.
  int64_t StartNs(uint64_t start_ticks) const {
    return booted_ns_ +
           static_cast<int64_t>(start_ticks / ticks_per_second_) * 1000000000 +
           static_cast<int64_t>(start_ticks % ticks_per_second_) * 1000000000 /
               ticks_per_second_;
  }

 private:
  int64_t booted_ns_ = 0;
  uint64_t ticks_per_second_ = 100;
};

// Whether argv[0] of the process leads to its executable: the process was
// started through a link of that name, as /bin/sh may be one to dash.
bool Argv0LeadsToExe(const std::string& proc_dir, const std::string& exe) {
  Result<std::string> cmdline = ReadWholeFile(proc_dir + "/cmdline");
  if (!cmdline.ok()) return false;
  const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  if (argv0.empty()) return false;
  if (argv0.find('/') == std::string::npos) {
    return EnvWouldRun(proc_dir, argv0, exe);
  }
  const std::string path = argv0[0] == '/' ? argv0 : proc_dir + "/cwd/" + argv0;
  return RealPath(path) == exe;
}

// Whether the process, whose executable's present path is `exe`, was
// started from an executable named `image`.
//
// The executable's file is the witness the process cannot change. Its
// present name is the one the process was started under unless the file
// was renamed since, and a rename changes the file's ctime: a file whose
// status has not changed since the process started speaks for it. The
// kernel's record of the name, which the process can change, decides only
// where the file cannot: when the file changed since (renamed, linked, its
// mode set), or when the process was started through a link of that name
// to the file, which argv[0] still leads to.
bool StartedAs(const std::string& proc_dir, const std::string& exe,
               const std::string& image, const BootClock& boot,
               const ProcStat* known_stat = nullptr) {
  struct stat file;
  if (::stat((proc_dir + "/exe").c_str(), &file) != 0) return false;
  const int64_t changed_ns = Nanoseconds(file.st_ctim);
  std::optional<ProcStat> read_stat;
  if (known_stat == nullptr) {
    Result<std::string> text = ReadWholeFile(proc_dir + "/stat");
    if (!text.ok()) return false;
    read_stat = ParseProcStat(*text);
    if (!read_stat) return false;
    known_stat = &*read_stat;
  }
  // Most programs' files are older than the machine's boot.
  const bool unchanged = changed_ns < boot.booted_ns() ||
                         (known_stat->start_ticks &&
                          changed_ns < boot.StartNs(*known_stat->start_ticks));
  if (unchanged && BaseName(exe) == image) return true;
  if (!RecordedAs(proc_dir, exe, *known_stat, image)) return false;
  return !unchanged || Argv0LeadsToExe(proc_dir, exe);
}

// Whether the live process `pid` is of `image`, by its executable or as a
// script. Zombies and kernel threads have no executable and never are.
bool IsOfImage(int64_t pid, const std::string& image, const BootClock& boot,
               const ProcStat* known_stat = nullptr) {
  const std::string proc_dir = "/proc/" + std::to_string(pid);
  const std::string exe = ExePath(proc_dir);
  if (exe.empty()) return false;
  return StartedAs(proc_dir, exe, image, boot, known_stat) ||
         RunsScript(proc_dir, exe, image);
}

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Safety-scan schedule: see SafetyScanInterval.
constexpr auto kScanCostPerProcess = std::chrono::microseconds(25);
constexpr auto kSafetyScanBudgetPerHour = std::chrono::milliseconds(20);
constexpr Duration kShortestSafetyInterval = std::chrono::minutes(10);
constexpr Duration kLongestSafetyInterval = std::chrono::hours(12);

class ProcfsProcessTable final : public ProcessTable {
 public:
  ProcfsProcessTable(Clock& clock, std::unique_ptr<ProcessEventSource> events)
      : clock_(clock), events_(std::move(events)) {}

  Result<std::vector<int64_t>> ListByImage(
      const std::string& image_name) override {
    MutexLock lock(mu_);
    const BootClock boot;
    std::vector<ProcessEvent> events;
    if (!followEvents(&events)) {
      indexes_.clear();
      if (!subscribed_) return scan(image_name, boot, nullptr);
    }
    for (auto& [image, index] : indexes_) apply(events, &index.watched);

    const MonoTime now = clock_.Now();
    auto it = indexes_.find(image_name);
    if (it == indexes_.end() || now >= it->second.next_scan) {
      size_t processes = 0;
      Result<std::vector<int64_t>> pids = scan(image_name, boot, &processes);
      if (!pids.ok()) return pids;
      Index& index = indexes_[image_name];
      index.watched = std::set<int64_t>(pids->begin(), pids->end());
      index.next_scan = now + SafetyScanInterval(processes);
      return pids;
    }
    std::vector<int64_t> pids;
    std::set<int64_t>& watched = it->second.watched;
    for (auto pid = watched.begin(); pid != watched.end();) {
      if (*pid != self_ && IsOfImage(*pid, image_name, boot)) {
        pids.push_back(*pid);
        ++pid;
      } else {
        pid = watched.erase(pid);
      }
    }
    return pids;
  }

  Error KillTree(int64_t pid, const std::string& image_name) override {
    // kill(2) reads 0 as our own group and -1 (also the group of 1) as every
    // process there is.
    if (pid <= 1 || pid > INT_MAX) {
      return Error::Msg("kill " + std::to_string(pid) + ": not a process id");
    }
    const pid_t id = static_cast<pid_t>(pid);
    const std::string what = "kill " + std::to_string(pid);
    // A handle on the process first, and the name checked through it: an id
    // listed a moment ago may since have passed to another process, which
    // the handle would then hold instead.
    ScopedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, id, 0)));
    if (!pidfd.valid()) {
      if (errno != ESRCH) return ErrnoError(what, errno);
      // The process is gone, but its group lives on while it has members,
      // and no new process takes the id meanwhile: what is left of the
      // group is still what it started.
      if (::kill(-id, SIGKILL) == 0) return {};
      return ErrnoError(what, ESRCH);
    }
    const std::string proc_dir = "/proc/" + std::to_string(pid);
    Result<std::string> text = ReadWholeFile(proc_dir + "/stat");
    std::optional<ProcStat> stat =
        text.ok() ? ParseProcStat(*text) : std::nullopt;
    if (!stat || stat->state == 'Z' || stat->state == 'X') {
      // Ended between the two looks: the handle still names it, and its
      // group is the one it led.
      if (::kill(-id, SIGKILL) == 0) return {};
      return ErrnoError(what, ESRCH);
    }
    if (!IsOfImage(pid, image_name, BootClock(), &*stat)) {
      return Error::Msg(what + ": the process is no longer " + image_name,
                        ErrorKind::kNotFound);
    }
    // The Core starts the Command as the leader of a new group, so the group
    // holds what it started; a process that leads no group is reached by
    // the handle alone.
    if (stat->pgrp == pid) ::kill(-id, SIGKILL);
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) ==
            0 ||
        errno == ESRCH) {
      return {};
    }
    return ErrnoError(what, errno);
  }

 private:
  // The processes of one image found at the last look, and those that may
  // have become of it since.
  struct Index {
    std::set<int64_t> watched;
    MonoTime next_scan;
  };

  // Takes the events since the last listing into `events`. False when the
  // events do not tell what happened since: there is no subscription (then
  // one is tried, once, or once more after a loss), or the events overflowed
  // or stopped. Every index is then made anew by a scan.
  bool followEvents(std::vector<ProcessEvent>* events) REQUIRES(mu_) {
    if (events_ == nullptr || refused_) return false;
    if (subscribed_) {
      switch (events_->Drain(events)) {
        case DrainOutcome::kComplete:
          return true;
        case DrainOutcome::kOverflowed:
          events->clear();
          return false;
        case DrainOutcome::kLost:
          events->clear();
          subscribed_ = false;
          break;
      }
    }
    // What happens from here on is reported; the scan that follows sees
    // what happened before.
    if (events_->Subscribe()) {
      refused_ = true;
    } else {
      subscribed_ = true;
    }
    return false;
  }

  // An execution may make a process one of the image; a copy of a process
  // that is, or may be, is one too.
  static void apply(const std::vector<ProcessEvent>& events,
                    std::set<int64_t>* watched) {
    for (const ProcessEvent& event : events) {
      if (event.kind == ProcessEvent::Kind::kExec ||
          watched->count(event.parent) > 0) {
        watched->insert(event.pid);
      }
    }
  }

  // Every process in /proc; `processes`, when given, receives how many.
  Result<std::vector<int64_t>> scan(const std::string& image_name,
                                    const BootClock& boot, size_t* processes) {
    Result<std::vector<DirEntry>> entries = ListDir("/proc");
    if (!entries.ok()) return entries.error();
    std::vector<int64_t> pids;
    if (image_name.empty()) return pids;
    size_t seen = 0;
    for (const DirEntry& entry : *entries) {
      if (!IsDecimal(entry.name) || entry.name.size() > 10) continue;
      ++seen;
      const int64_t pid = std::stoll(entry.name);
      // A process that ends while we look is simply not listed.
      if (pid != self_ && IsOfImage(pid, image_name, boot)) {
        pids.push_back(pid);
      }
    }
    if (processes != nullptr) *processes = seen;
    return pids;
  }

  Clock& clock_;
  const int64_t self_ = CurrentProcessId();
  Mutex mu_;
  std::unique_ptr<ProcessEventSource> events_ GUARDED_BY(mu_);
  bool subscribed_ GUARDED_BY(mu_) = false;
  bool refused_ GUARDED_BY(mu_) = false;
  std::map<std::string, Index> indexes_ GUARDED_BY(mu_);
};

}  // namespace

Duration SafetyScanInterval(size_t processes) {
  // A scan of `processes` costs processes * kScanCostPerProcess: at most
  // kSafetyScanBudgetPerHour / that many scans an hour.
  constexpr std::chrono::milliseconds kPerProcess =
      std::chrono::milliseconds(std::chrono::hours(1)) *
      kScanCostPerProcess.count() /
      std::chrono::microseconds(kSafetyScanBudgetPerHour).count();
  constexpr size_t kEnough =
      static_cast<size_t>(kLongestSafetyInterval / kPerProcess) + 1;
  const Duration interval =
      kPerProcess * static_cast<int64_t>(std::min(processes, kEnough));
  return std::clamp(interval, kShortestSafetyInterval, kLongestSafetyInterval);
}

std::unique_ptr<ProcessTable> NewProcfsProcessTable(
    Clock& clock, std::unique_ptr<ProcessEventSource> events) {
  return std::make_unique<ProcfsProcessTable>(clock, std::move(events));
}

std::unique_ptr<ProcessTable> NewSystemProcessTable() {
  return NewProcfsProcessTable(RealClock(), NewProcessConnector());
}

}  // namespace zorvane
