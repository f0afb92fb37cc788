#ifndef ZORVANE_TESTS_SUPPORT_FAKE_PROCESSES_H_
#define ZORVANE_TESTS_SUPPORT_FAKE_PROCESSES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process_launcher.h"
#include "platform/mutex.h"
#include "platform/process_table.h"

namespace zorvane {

// A process that runs until the test (or a kill) ends it.
class FakeProcess final : public Process {
 public:
  explicit FakeProcess(int64_t pid, std::string out = {})
      : pid_(pid), out_(std::move(out)) {}

  int64_t pid() const override { return pid_; }
  Result<int64_t> Wait() override;
  Result<int64_t> WaitFor(std::chrono::milliseconds timeout) override;
  bool HasExited() override { return exited(); }
  Error Terminate() override;
  // Ends the process like Terminate when it still runs; an ended process is
  // no error. Recorded: tree_terminated().
  Error TerminateTree() override;
  Error Interrupt() override { return Terminate(); }
  std::string TakeStdout() override { return out_; }
  std::string TakeStderr() override { return {}; }
  // Nothing to wait on: the supervisor tests keep no Command output.
  intptr_t end_handle() const override { return kNoEndHandle; }

  // Ends the process with `code`; a second end changes nothing.
  void Exit(int64_t code);
  bool exited();
  bool terminated();
  bool tree_terminated();

 private:
  const int64_t pid_;
  const std::string out_;
  Mutex mu_;
  CondVar cv_;
  std::optional<int64_t> code_ GUARDED_BY(mu_);
  bool terminated_ GUARDED_BY(mu_) = false;
  bool tree_terminated_ GUARDED_BY(mu_) = false;
};

// What a `-version` probe does.
struct ProbeBehaviour {
  std::string output = "Zorvane Command 1.0.0\n";
  int64_t exit_code = 0;
  bool hang = false;        // never ends by itself
  bool fail_start = false;  // cannot be started
};

// Starts fake processes: probes answer at once by their behaviour, Commands
// run until ended. Every started Command is also a running process of the
// Command's image in the paired FakeProcessTable.
class FakeLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec) override;

  void SetProbe(ProbeBehaviour probe);
  // The next Command start fails with this error.
  void FailNextStart(Error err);
  // Runs `fn` at each Command start, before the start is decided, on the
  // starting thread: it sees what the Core did before it starts a Command.
  void OnCommandStart(std::function<void()> fn);

  // Version probes started so far, oldest first, and their specs.
  std::vector<std::shared_ptr<FakeProcess>> probes();
  std::vector<ProcessSpec> probe_specs();

  // Commands started so far, oldest first, and their specs.
  std::vector<std::shared_ptr<FakeProcess>> commands();
  std::vector<ProcessSpec> command_specs();
  std::shared_ptr<FakeProcess> last_command();
  size_t command_count();
  std::shared_ptr<FakeProcess> Find(int64_t pid);

 private:
  Mutex mu_;
  int64_t next_pid_ GUARDED_BY(mu_) = 4000;
  ProbeBehaviour probe_ GUARDED_BY(mu_);
  std::optional<Error> next_start_error_ GUARDED_BY(mu_);
  std::function<void()> on_command_start_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeProcess>> commands_ GUARDED_BY(mu_);
  std::vector<ProcessSpec> specs_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeProcess>> probes_ GUARDED_BY(mu_);
  std::vector<ProcessSpec> probe_specs_ GUARDED_BY(mu_);
};

// A process table that lists the launcher's running Commands plus processes
// the test adds by hand, and records every kill.
class FakeProcessTable final : public ProcessTable {
 public:
  explicit FakeProcessTable(FakeLauncher* launcher) : launcher_(launcher) {}

  Result<std::vector<int64_t>> ListByImage(const std::string& image) override;
  Error KillTree(int64_t pid, const std::string& image) override;
  Error KillAllByImage(const std::string& image) override;

  // A process of the Command's image that the Core did not start.
  void AddStray(int64_t pid);
  void FailListing(bool fail);
  // Whether listings name the launcher's Commands: a Command whose process
  // the system lists under another name (a script) is not.
  void ListCommands(bool listed);
  std::vector<int64_t> kills();
  int kill_all_calls();

 private:
  FakeLauncher* launcher_;
  Mutex mu_;
  std::vector<int64_t> strays_ GUARDED_BY(mu_);
  std::vector<int64_t> kills_ GUARDED_BY(mu_);
  bool fail_listing_ GUARDED_BY(mu_) = false;
  bool commands_unlisted_ GUARDED_BY(mu_) = false;
  int kill_all_calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_FAKE_PROCESSES_H_
