/*
 * Simulates child processes without starting any. The launcher creates a process object for each
 * successful start, keeps it with its spec for the test, and gives the caller a view of the same
 * object. A process counts as running until its exit code is set, by the test or by a termination,
 * and that wakes its waiters. The process table has no process list of its own beyond the strays a
 * test adds; it asks the launcher for the commands, after releasing its own lock.
 */
#include "tests/support/fake_processes.h"

#include "core/enforcer/process_enforcer.h"

#include <algorithm>

namespace zorvane {

Result<int64_t> FakeProcess::Wait() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return code_.has_value(); });
  return *code_;
}

// Measured on the real steady clock, so a manual clock has no influence on this wait.
Result<int64_t> FakeProcess::WaitFor(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  if (!cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                     [this]() REQUIRES(mu_) { return code_.has_value(); })) {
    return Error::Msg("wait: timed out", ErrorKind::kTimedOut);
  }
  return *code_;
}

// The first exit code wins. After Exit(0) this returns an error, the code stays 0 and terminated()
// stays false; on a running process the code becomes 1.
Error FakeProcess::Terminate() {
  MutexLock lock(mu_);
  if (code_) return Error::Msg("process has already exited");
  terminated_ = true;
  code_ = 1;
  cv_.NotifyAll();
  return {};
}

Error FakeProcess::TerminateTree() {
  MutexLock lock(mu_);
  // Recorded even if the process has already exited, and the call still succeeds, unlike
  // Terminate.
  tree_terminated_ = true;
  if (!code_) {
    terminated_ = true;
    code_ = 1;
    cv_.NotifyAll();
  }
  return {};
}

void FakeProcess::Exit(int64_t code) {
  MutexLock lock(mu_);
  // A late Exit must not replace the code that waiters may already have received.
  if (code_) return;
  code_ = code;
  cv_.NotifyAll();
}

bool FakeProcess::exited() {
  MutexLock lock(mu_);
  return code_.has_value();
}

bool FakeProcess::terminated() {
  MutexLock lock(mu_);
  return terminated_;
}

bool FakeProcess::tree_terminated() {
  MutexLock lock(mu_);
  return tree_terminated_;
}

namespace {

// The caller owns the process through a unique_ptr; the test keeps a shared
// view of the same fake.
class FakeProcessView final : public Process {
 public:
  // Destroying the view does not end the process, which the test can go on inspecting through its
  // own pointer.
  explicit FakeProcessView(std::shared_ptr<FakeProcess> p) : p_(std::move(p)) {}
  int64_t pid() const override { return p_->pid(); }
  Result<int64_t> Wait() override { return p_->Wait(); }
  Result<int64_t> WaitFor(std::chrono::milliseconds t) override {
    return p_->WaitFor(t);
  }
  bool HasExited() override { return p_->exited(); }
  Error Terminate() override { return p_->Terminate(); }
  Error TerminateTree() override { return p_->TerminateTree(); }
  Error Interrupt() override { return p_->Interrupt(); }
  std::string TakeStdout() override { return p_->TakeStdout(); }
  std::string TakeStderr() override { return p_->TakeStderr(); }
  intptr_t end_handle() const override { return p_->end_handle(); }

 private:
  std::shared_ptr<FakeProcess> p_;
};

}  // namespace

Result<std::unique_ptr<Process>> FakeLauncher::Start(const ProcessSpec& spec) {
  // A start counts as a probe only if "-version" is its sole argument. Any other start is treated
  // as a Command.
  const bool probe = spec.args == std::vector<std::string>{"-version"};
  if (!probe) {
    std::function<void()> hook;
    {
      MutexLock lock(mu_);
      hook = on_command_start_;
    }
    // Called on a copy and without the lock, so the hook may use the launcher itself. It runs
    // before the new process is recorded, and an error it sets with FailNextStart applies to this
    // very start.
    if (hook) hook();
  }
  MutexLock lock(mu_);
  if (probe) {
    // A refused probe uses up no pid and leaves no record.
    if (probe_.fail_start)
      return Error::Msg("fork/exec " + spec.program + ": denied");
    auto probe = std::make_shared<FakeProcess>(next_pid_++, probe_.output);
    // The exit code is set before the caller gets the process, so its wait returns at once. A
    // hanging probe runs until something terminates it.
    if (!probe_.hang) probe->Exit(probe_.exit_code);
    probes_.push_back(probe);
    probe_specs_.push_back(spec);
    return std::unique_ptr<Process>(
        std::make_unique<FakeProcessView>(std::move(probe)));
  }
  // Used up by one Command start; probes leave it in place.
  if (next_start_error_) {
    Error err = *next_start_error_;
    next_start_error_.reset();
    return err;
  }
  // A running Command has printed nothing the Core reads.
  auto command = std::make_shared<FakeProcess>(next_pid_++);
  commands_.push_back(command);
  specs_.push_back(spec);
  return std::unique_ptr<Process>(std::make_unique<FakeProcessView>(command));
}

void FakeLauncher::SetProbe(ProbeBehaviour probe) {
  MutexLock lock(mu_);
  probe_ = std::move(probe);
}

void FakeLauncher::OnCommandStart(std::function<void()> fn) {
  MutexLock lock(mu_);
  on_command_start_ = std::move(fn);
}

void FakeLauncher::FailNextStart(Error err) {
  MutexLock lock(mu_);
  next_start_error_ = std::move(err);
}

// The list is a copy, but its pointers lead to the live processes, so a test can make one exit
// through it.
std::vector<std::shared_ptr<FakeProcess>> FakeLauncher::probes() {
  MutexLock lock(mu_);
  return probes_;
}

std::vector<ProcessSpec> FakeLauncher::probe_specs() {
  MutexLock lock(mu_);
  return probe_specs_;
}

std::vector<std::shared_ptr<FakeProcess>> FakeLauncher::commands() {
  MutexLock lock(mu_);
  return commands_;
}

std::vector<ProcessSpec> FakeLauncher::command_specs() {
  MutexLock lock(mu_);
  return specs_;
}

std::shared_ptr<FakeProcess> FakeLauncher::last_command() {
  MutexLock lock(mu_);
  return commands_.empty() ? nullptr : commands_.back();
}

size_t FakeLauncher::command_count() {
  MutexLock lock(mu_);
  return commands_.size();
}

// Searches Commands only; the pid of a probe gives null.
std::shared_ptr<FakeProcess> FakeLauncher::Find(int64_t pid) {
  MutexLock lock(mu_);
  for (auto& c : commands_) {
    if (c->pid() == pid) return c;
  }
  return nullptr;
}

// The image name is ignored. Strays come first, then the Commands still running: with stray 50 and
// Commands 1 (exited) and 2, the result is 50, 2.
Result<std::vector<int64_t>> FakeProcessTable::ListByImage(const std::string&) {
  std::vector<int64_t> pids;
  bool unlisted = false;
  {
    MutexLock lock(mu_);
    if (fail_listing_) return Error::Msg("exit status 1");
    pids = strays_;
    unlisted = commands_unlisted_;
  }
  if (unlisted) return pids;
  for (auto& c : launcher_->commands()) {
    if (!c->exited()) pids.push_back(c->pid());
  }
  return pids;
}

Error FakeProcessTable::KillTree(int64_t pid, const std::string& image) {
  // Like the real table, which checks the name through a handle first.
  if (image != CommandImageName()) {
    return Error::Msg("process is no longer " + image, ErrorKind::kNotFound);
  }
  {
    MutexLock lock(mu_);
    // Recorded before the lookup, so kills() includes attempts on unknown or exited pids, but not
    // those refused for their image name.
    kills_.push_back(pid);
    auto it = std::find(strays_.begin(), strays_.end(), pid);
    if (it != strays_.end()) {
      strays_.erase(it);
      return {};
    }
  }
  // A Command that has already exited makes this return Terminate's error.
  if (auto c = launcher_->Find(pid)) return c->Terminate();
  return Error::Msg("no such process", ErrorKind::kNotFound);
}

Error FakeProcessTable::KillAllByImage(const std::string&) {
  {
    MutexLock lock(mu_);
    ++kill_all_calls_;
    strays_.clear();
  }
  // Exited Commands answer with an error, which is dropped because they are already in the wanted
  // state.
  for (auto& c : launcher_->commands()) c->Terminate().Ignore();
  return {};
}

// Hides Commands from ListByImage only; both kill calls still reach them.
void FakeProcessTable::ListCommands(bool listed) {
  MutexLock lock(mu_);
  commands_unlisted_ = !listed;
}

void FakeProcessTable::AddStray(int64_t pid) {
  MutexLock lock(mu_);
  strays_.push_back(pid);
}

// Stays in force until it is switched off, unlike the launcher's one-time start error.
void FakeProcessTable::FailListing(bool fail) {
  MutexLock lock(mu_);
  fail_listing_ = fail;
}

std::vector<int64_t> FakeProcessTable::kills() {
  MutexLock lock(mu_);
  return kills_;
}

int FakeProcessTable::kill_all_calls() {
  MutexLock lock(mu_);
  return kill_all_calls_;
}

}  // namespace zorvane
