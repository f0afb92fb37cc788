#ifndef ZORVANE_PLATFORM_PROCESS_H_
#define ZORVANE_PLATFORM_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/output_pipe.h"

namespace zorvane {

struct ProcessSpec {
  std::string program;  // a path; no search
  std::vector<std::string> args;
  // CREATE_NEW_PROCESS_GROUP on Windows; a new process group on POSIX.
  bool new_process_group = false;
  // Holds the process and everything it starts together, so that
  // TerminateTree (or the end of the Process object) ends them all: a job
  // object with kill-on-close and no breakaway on Windows; on POSIX a
  // process group of its own (implies new_process_group), which a
  // descendant leaves only by starting a session or group of its own.
  bool contain = false;
  // Standard streams: the null device unless captured, inherited or sent to
  // `output`.
  bool capture_stdout = false;
  bool capture_stderr = false;
  bool inherit_stdio = false;
  // Standard output and error, where not captured, go to this pipe's write
  // end. Not owned; must outlive the start.
  OutputPipe* output = nullptr;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Empty: inherit the working directory.
  std::string working_dir;
};

// A started child process. The object owns its handle (a pidfd on Linux), so
// the id cannot be reused while it lives. Destroying the object ends what a
// contained process left running (see ProcessSpec::contain); an uncontained
// process is left alone.
class Process {
 public:
  virtual ~Process() = default;
  virtual int64_t pid() const = 0;
  // Blocks until the process has ended and returns its exit code: the 32-bit
  // Windows code read as unsigned; on POSIX the status, or 128 + the signal
  // number when a signal ended it. Safe to call from one thread at a time;
  // later calls return the same code.
  virtual Result<int64_t> Wait() = 0;
  // Like Wait, but gives up after `timeout`: kTimedOut.
  virtual Result<int64_t> WaitFor(std::chrono::milliseconds timeout) = 0;
  // Whether the process has ended, without waiting and without reaping it.
  // Safe while another thread waits.
  virtual bool HasExited() = 0;
  // Ends the process at once (TerminateProcess with code 1; SIGKILL). An
  // already ended process is no error worth reporting to most callers. On
  // Windows it waits, a few seconds at most, until the process is gone and
  // its image no longer locked.
  virtual Error Terminate() = 0;
  // Ends the process and everything still held with it (TerminateJobObject;
  // SIGKILL to its group), whether the process itself is still running or
  // has ended. For a process that is not contained: Terminate. Safe while
  // another thread waits; an ended tree is no error. On Windows it waits,
  // as Terminate does, until the job holds no process. On POSIX a contained
  // process that has ended stays a zombie, keeping its group's id from
  // reuse, until this call or the end of the object reaps it.
  virtual Error TerminateTree() = 0;
  // Sends the console interrupt (SIGINT on POSIX). Not available on Windows
  // for a child.
  virtual Error Interrupt() = 0;
  // What was written to a captured stream. Call once the process has ended
  // (after Wait): returns what the pipe holds at that moment and stops
  // reading, without waiting for the pipe's end, which a descendant that
  // inherited the stream may hold open for as long as it likes. Output such
  // a descendant writes later is not read. Called before the end, it takes
  // what has arrived so far and later output is lost. Empty for a stream
  // that is not captured, and on a second call.
  virtual std::string TakeStdout() = 0;
  virtual std::string TakeStderr() = 0;
  // What a wait for the process's end waits on, alongside other waits (see
  // OutputPipe::ReadWhileRunning): its pidfd on Linux, readable once the
  // process has ended; its process HANDLE on Windows, signalled then. Lives
  // as long as the object. kNoEndHandle for a process that has none.
  virtual intptr_t end_handle() const = 0;
};

inline constexpr intptr_t kNoEndHandle = -1;

// Starts the program with the given arguments. On Windows the command line is
// built by the standard quoting rules (QuoteWindowsArg).
Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec);

// Makes this process the reaper of its orphaned descendants (Linux:
// PR_SET_CHILD_SUBREAPER): a descendant of a contained process that left its
// group (setsid) passes to this process when its parent ends, not to init,
// and EndOrphanedChildren can end it. Windows: nothing to do; the job of a
// contained process holds every descendant, however it detaches.
Error BecomeChildReaper();

// Ends (SIGKILL) and reaps every child of this process that StartProcess did
// not start: descendants passed to it as their parents ended, round after
// round, as their own children pass to it in turn. Returns how many. A child
// of this process cannot take another's id until it is reaped, so no kill
// reaches a stranger. Windows: 0, as above.
Result<int64_t> EndOrphanedChildren();

// Quotes one element of a Windows command line so that the C runtime's
// parser gives it back unchanged.
std::string QuoteWindowsArg(const std::string& arg);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_PROCESS_H_
