#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/proc_stat.h"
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

std::string ExeName(const std::string& proc_dir) {
  std::string path = ExePath(proc_dir);
  return path.empty() ? path : BaseName(path);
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
bool RunsScript(const std::string& proc_dir, const std::string& image) {
  Result<std::string> cmdline = ReadWholeFile(proc_dir + "/cmdline");
  // Most processes are told apart by this alone.
  if (!cmdline.ok() || cmdline->find(image) == std::string::npos) return false;
  std::optional<std::string> script = ScriptPathFromCmdline(*cmdline);
  if (!script || BaseName(*script) != image) return false;
  const std::string path =
      (*script)[0] == '/' ? *script : proc_dir + "/cwd/" + *script;
  std::optional<Shebang> shebang = ParseShebang(FirstLine(path));
  if (!shebang) return false;
  const std::string exe = ExePath(proc_dir);
  if (exe.empty()) return false;
  if (shebang->env_program.empty()) {
    return RealPath(shebang->interpreter) == exe;
  }
  if (shebang->env_program.find('/') != std::string::npos) {
    return RealPath(shebang->env_program) == exe;
  }
  return EnvWouldRun(proc_dir, shebang->env_program, exe);
}

// Whether the process was started from an executable named `image`.
//
// The comm is the kernel's own record of that name: it survives a rename or
// removal of the file and does not depend on what the starter put in argv.
// It is cut at 15 bytes, though, so for a name of 15 bytes or more it
// cannot tell "zorvane-command" from "zorvane-command.new". Then the full
// name comes from argv[0], which launchers set to the path they executed
// and which a rename leaves alone, as long as it agrees with the comm as far
// as the comm goes; a starter that chose an unrelated argv[0] leaves the
// present name of the executable file as the only witness.
bool StartedAs(const std::string& proc_dir, const ProcStat& stat,
               const std::string& image) {
  const std::string_view truncated =
      std::string_view(image).substr(0, kCommLength);
  if (stat.comm != truncated) return false;
  if (image.size() < kCommLength) return true;
  const std::string argv0 = Argv0Name(proc_dir);
  if (std::string_view(argv0).substr(0, kCommLength) == truncated) {
    return argv0 == image;
  }
  return ExeName(proc_dir) == image;
}

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

class ProcfsProcessTable final : public ProcessTable {
 public:
  Result<std::vector<int64_t>> ListByImage(
      const std::string& image_name) override {
    Result<std::vector<DirEntry>> entries = ListDir("/proc");
    if (!entries.ok()) return entries.error();
    std::vector<int64_t> pids;
    if (image_name.empty()) return pids;
    const int64_t self = CurrentProcessId();
    for (const DirEntry& entry : *entries) {
      if (!IsDecimal(entry.name) || entry.name.size() > 10) continue;
      const int64_t pid = std::stoll(entry.name);
      if (pid == self) continue;
      const std::string proc_dir = "/proc/" + entry.name;
      // A process that ends while we look is simply not listed.
      Result<std::string> text = ReadWholeFile(proc_dir + "/stat");
      if (!text.ok()) continue;
      std::optional<ProcStat> stat = ParseProcStat(*text);
      if (!stat) continue;
      // Zombies have ended already; kernel threads have no executable.
      if (stat->state == 'Z' || stat->state == 'X') continue;
      if (stat->flags & kKernelThreadFlag) continue;
      if (StartedAs(proc_dir, *stat, image_name) ||
          RunsScript(proc_dir, image_name)) {
        pids.push_back(pid);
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
    if (!StartedAs(proc_dir, *stat, image_name) &&
        !RunsScript(proc_dir, image_name)) {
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
};

}  // namespace

std::unique_ptr<ProcessTable> NewSystemProcessTable() {
  return std::make_unique<ProcfsProcessTable>();
}

}  // namespace zorvane
