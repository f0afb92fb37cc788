#ifndef ZORVANE_CORE_SUPERVISOR_H_
#define ZORVANE_CORE_SUPERVISOR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core_state.h"
#include "core/logging/logger.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/shutdown_signal.h"

namespace zorvane {

// The file name of the Core's previous executable after a self-update.
std::string OldCoreBinaryName();

// What the service host needs of a supervisor.
class SupervisorControl {
 public:
  virtual ~SupervisorControl() = default;
  virtual Error Start() = 0;
  virtual void Stop() = 0;
};

// The centre of the Core: owns the Command's supervision for one run of the
// Core. Made once per start by the service host or the debug runner; lives
// until the process ends (tests destroy it, which joins its threads).
class Supervisor final : public SupervisorControl {
 public:
  // Nothing is read from disk and nothing is logged.
  Supervisor(Logger& logger, std::string base_dir, Clock& clock);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs the start-up sequence on the caller's thread. Called once.
  Error Start() override EXCLUDES(mu_);
  // Runs the stop sequence; takes no lock and waits for no thread. Called at
  // most once, after Start.
  void Stop() override;

  bool IsBusy() EXCLUDES(mu_);
  CoreState GetState() EXCLUDES(mu_);

  int64_t current_epoch() const { return current_epoch_; }
  const std::string& base_dir() const { return base_dir_; }

 private:
  // Sets the state and logs the change at debug level. Takes no lock: the
  // state is atomic, and callers that run under mu_ already hold it.
  void setState(CoreState state);

  // Deletes the Core's previous executable, which its process may hold for a
  // little while: attempts at 0, 1, 6 and 16 seconds. Runs on its own thread
  // and does not watch the shutdown signal.
  void cleanupOldBinaryAsync(std::string path);

  // Starts `fn` on a thread that the destructor joins.
  void startBackground(std::function<void()> fn) EXCLUDES(threads_mu_);

  Mutex mu_;
  Logger& logger_;
  const std::string base_dir_;
  Clock& clock_;
  // Read without mu_ by the health check and the stop; written by setState.
  std::atomic<CoreState> state_{CoreState::kIdle};
  // Written once by Start before any other thread of this supervisor runs.
  int64_t current_epoch_ = 0;
  ShutdownSignal shutdown_;

  Mutex threads_mu_;
  std::vector<std::thread> threads_ GUARDED_BY(threads_mu_);
};

// Makes the supervisor of a Core run with the real clock.
std::unique_ptr<Supervisor> NewSupervisor(Logger& logger, std::string base_dir);

}  // namespace zorvane

#endif  // ZORVANE_CORE_SUPERVISOR_H_
