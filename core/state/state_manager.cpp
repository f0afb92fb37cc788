/*
 * Holds one record in memory behind a mutex and carries it to and from a small JSON file. The
 * setters change memory only, so a change outlasts the process only once a later Save succeeds.
 * Save encodes the whole record, compares it with the last one made durable to choose how strong
 * the rename must be, and then replaces the file.
 */
#include "core/state/state_manager.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/state/atomic_file.h"
#include "platform/file.h"

namespace zorvane {
namespace {

constexpr std::string_view kStateFileName = "core-state.json";

// The record takes about a hundred bytes; a file far larger than it could be
// was not written by us, and is not read into memory whole.
constexpr int64_t kMaxStateFileSize = int64_t{1} << 20;

}  // namespace

std::string EncodeState(const PersistentState& state) {
  json::ObjectWriter w;
  w.Int("core_epoch", state.CoreEpoch);
  w.Object("command", [&](json::ObjectWriter& c) {
    c.Int("pid", state.Command.PID);
    c.Int("epoch", state.Command.Epoch);
    c.String("version", state.Command.Version);
    c.Int("spawned_at", state.Command.SpawnedAt);
  });
  w.Int("crash_count", state.CrashCount);
  w.Bool("distress", state.Distress);
  return w.Take();
}

Error DecodeState(std::string_view text, PersistentState* state) {
  // Parsing finishes before anything is stored, so a syntax error leaves
  // the record untouched.
  Result<json::Value> value = json::Parse(text);
  if (!value.ok()) return value.error();
  const json::Field command[] = {
      {"pid", &state->Command.PID},
      {"epoch", &state->Command.Epoch},
      {"version", &state->Command.Version},
      {"spawned_at", &state->Command.SpawnedAt},
  };
  const json::Field fields[] = {
      {"core_epoch", &state->CoreEpoch},
      {"command", json::Nested(command)},
      {"crash_count", &state->CrashCount},
      {"distress", &state->Distress},
  };
  return json::DecodeObject(*value, fields, "");
}

StateManager::StateManager(std::string_view base_dir, Clock& clock)
    : path_(JoinPath(base_dir, kStateFileName)), clock_(clock) {}

Error StateManager::Load() {
  MutexLock lock(mu_);
  Result<std::string> data = ReadSmallFile(path_, kMaxStateFileSize);
  if (!data.ok()) {
    if (data.error().Is(ErrorKind::kNotFound)) {
      state_ = PersistentState();
      return {};
    }
    return data.error();
  }
  // Decodes over the record in memory, not a fresh one: a key absent from the file keeps the value
  // held before the call.
  return DecodeState(*data, &state_);
}

Error StateManager::Save() {
  // The lock lives inside save(), so the observer can call Get or another locking method without
  // deadlock.
  Error err = save();
  if (save_observer_) save_observer_();
  return err;
}

Error StateManager::save() {
  // Held until the rename is done, because concurrent saves would share one temporary file name.
  MutexLock lock(mu_);
  const std::string data = EncodeState(state_);
  // Load leaves durable_ unset, so a new manager's first save asks for power-cut durability.
  // Later, with crash count 0 durable, a save that changes only the pid takes the cheaper rename,
  // and one with count 1 the stronger.
  const bool power_cut = !durable_ || MustSurvivePowerCut(*durable_, state_);
  Error err = ReplaceFileContents(path_, data,
                                  power_cut ? RenameDurability::kPowerCut
                                            : RenameDurability::kProcessCrash);
  // Once the rename is done the file holds the new record whole; a directory
  // that could not be synced only risks the rename itself on a power cut,
  // and the next save tries again.
  if (err.Is(ErrorKind::kNotDurable)) return {};
  if (!err && power_cut) durable_ = state_;
  return err;
}

bool MustSurvivePowerCut(const PersistentState& durable,
                         const PersistentState& next) {
  return next.CoreEpoch != durable.CoreEpoch ||
         next.CrashCount != durable.CrashCount ||
         next.Distress != durable.Distress;
}

PersistentState StateManager::Get() {
  MutexLock lock(mu_);
  // A copy made under one lock, so its fields belong to the same moment; separate getter calls
  // could straddle a change.
  return state_;
}

int64_t StateManager::IncrementEpoch() {
  MutexLock lock(mu_);
  return ++state_.CoreEpoch;
}

int64_t StateManager::GetEpoch() {
  MutexLock lock(mu_);
  return state_.CoreEpoch;
}

void StateManager::SetCommand(int64_t pid, int64_t epoch, std::string version) {
  MutexLock lock(mu_);
  // Floor drops the fraction: 12.9 seconds is stored as 12.
  const int64_t now = std::chrono::floor<std::chrono::seconds>(
                          clock_.WallNow().time_since_epoch())
                          .count();
  state_.Command = CommandState{pid, epoch, std::move(version), now};
}

bool StateManager::SetCommandVersion(int64_t pid, const std::string& version) {
  MutexLock lock(mu_);
  // A cleared record also has PID 0, so without the zero check a version could be written into a
  // record that owns no process. An equal version returns false, which lets the caller skip a
  // save.
  if (pid == 0 || state_.Command.PID != pid ||
      state_.Command.Version == version) {
    return false;
  }
  state_.Command.Version = version;
  state_.Command.SpawnedAt = std::chrono::floor<std::chrono::seconds>(
                                 clock_.WallNow().time_since_epoch())
                                 .count();
  return true;
}

void StateManager::ClearCommand() {
  MutexLock lock(mu_);
  state_.Command = CommandState();
}

CommandState StateManager::GetCommand() {
  MutexLock lock(mu_);
  return state_.Command;
}

int64_t StateManager::IncrementCrashCount() {
  MutexLock lock(mu_);
  // Counted and read under one lock, so concurrent callers get different numbers.
  return ++state_.CrashCount;
}

// Leaves Distress as it is; that flag changes separately through SetDistress.
void StateManager::ResetCrashCount() {
  MutexLock lock(mu_);
  state_.CrashCount = 0;
}

int64_t StateManager::GetCrashCount() {
  MutexLock lock(mu_);
  return state_.CrashCount;
}

void StateManager::SetDistress(bool distress) {
  MutexLock lock(mu_);
  state_.Distress = distress;
}

bool StateManager::GetDistress() {
  MutexLock lock(mu_);
  return state_.Distress;
}

}  // namespace zorvane
