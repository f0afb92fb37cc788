#include "core/supervisor.h"

#include <chrono>

#include "platform/file.h"

namespace zorvane {
namespace {

using std::chrono::seconds;

constexpr std::string_view kBanner = "[CORE] ========================================";

}  // namespace

std::string OldCoreBinaryName() {
  return "zorvane-core.old" + std::string(kExeSuffix);
}

Supervisor::Supervisor(Logger& logger, std::string base_dir, Clock& clock)
    : logger_(logger), base_dir_(std::move(base_dir)), clock_(clock) {}

Supervisor::~Supervisor() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(threads_mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::unique_ptr<Supervisor> NewSupervisor(Logger& logger,
                                          std::string base_dir) {
  return std::make_unique<Supervisor>(logger, std::move(base_dir),
                                      RealClock());
}

Error Supervisor::Start() {
  logger_.LogInfo(kBanner);
  logger_.LogInfo("[CORE] Supervisor starting - EPOCH MODEL");
  logger_.LogInfo(kBanner);

  logger_.LogInfo("[CORE] Supervisor fully initialized (epoch=",
                  current_epoch_, ")");

  std::string old_core = JoinPath(base_dir_, OldCoreBinaryName());
  if (FileExists(old_core)) {
    logger_.LogInfo(
        "[CORE] Detected old binary from previous update, cleaning up...");
    startBackground([this, old_core] { cleanupOldBinaryAsync(old_core); });
  }
  return {};
}

void Supervisor::Stop() {
  logger_.LogInfo("[CORE] Supervisor stopping");
  shutdown_.Raise();
  logger_.LogInfo("[CORE] Supervisor stopped");
}

bool Supervisor::IsBusy() {
  MutexLock lock(mu_);
  return state_.load() != CoreState::kIdle;
}

CoreState Supervisor::GetState() {
  MutexLock lock(mu_);
  return state_.load();
}

void Supervisor::setState(CoreState state) {
  state_.store(state);
  logger_.LogDebug("[CORE] State → ", state);
}

void Supervisor::cleanupOldBinaryAsync(std::string path) {
  // Waits before attempts 2, 3 and 4: 1, 5 and 10 seconds.
  constexpr seconds kWaits[] = {seconds(1), seconds(5), seconds(10)};
  constexpr int kAttempts = 4;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Error err = RemoveFile(path);
    if (!err) {
      logger_.LogInfo("[CORE] Old binary cleaned up successfully");
      return;
    }
    if (err.Is(ErrorKind::kNotFound)) return;
    if (attempt == kAttempts) {
      logger_.LogWarning(
          "[CORE] Failed to clean up old binary after retries (non-fatal): ",
          err);
      return;
    }
    logger_.LogDebug("[CORE] Cleanup attempt ", attempt, " failed, retrying: ",
                     err);
    clock_.Sleep(kWaits[attempt - 1]);
  }
}

void Supervisor::startBackground(std::function<void()> fn) {
  MutexLock lock(threads_mu_);
  threads_.emplace_back(std::move(fn));
}

}  // namespace zorvane
