#include "core/state/state_manager.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/json.h"
#include "platform/file.h"

namespace zorvane {
namespace {

constexpr std::string_view kStateFileName = "core-state.json";
constexpr std::string_view kTempSuffix = ".tmp";

// The record takes about a hundred bytes; a file far larger than it could be
// was not written by us, and is not read into memory whole.
constexpr int64_t kMaxStateFileSize = int64_t{1} << 20;

// The whole file, or an error when it cannot be read or is larger than
// kMaxStateFileSize: then at most one byte past the limit has been read.
Result<std::string> ReadStateFile(const std::string& path) {
  Result<File> file = File::Open(path, File::Mode::kRead);
  if (!file.ok()) return file.error();
  const std::string too_large = "read " + path + ": larger than " +
                                std::to_string(kMaxStateFileSize) + " bytes";
  Result<int64_t> size = file->Size();
  if (!size.ok()) return size.error();
  if (*size > kMaxStateFileSize) return Error::Msg(too_large);
  // The file may still grow while it is read: the limit holds for the
  // bytes read too.
  std::string data;
  char buffer[16384];
  for (;;) {
    Result<size_t> n = file->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buffer, *n);
    if (static_cast<int64_t>(data.size()) > kMaxStateFileSize) {
      return Error::Msg(too_large);
    }
  }
  return data;
}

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
  Result<std::string> data = ReadStateFile(path_);
  if (!data.ok()) {
    if (data.error().Is(ErrorKind::kNotFound)) {
      state_ = PersistentState();
      return {};
    }
    return data.error();
  }
  return DecodeState(*data, &state_);
}

Error StateManager::Save() {
  MutexLock lock(mu_);
  const std::string data = EncodeState(state_);
  // One temporary name is enough: the lock keeps two saves from overlapping.
  const std::string temp_path = path_ + std::string(kTempSuffix);
  // A temporary file left by a crash is removed first (a link is removed,
  // never followed), and the new one is created afresh: what lies under
  // that name is never opened, so it cannot redirect the write.
  // What cannot be removed makes the exclusive open fail, with its error.
  RemoveFile(temp_path).Ignore();
  Result<File> file = File::Open(temp_path, File::Mode::kCreateExclusive, 0644);
  if (!file.ok()) return file.error();
  if (Error err = file->Write(data)) {
    file->Close().Ignore();
    return err;
  }
  if (Error err = file->Sync()) {
    file->Close().Ignore();
    return err;
  }
  if (Error err = file->Close()) return err;
  const bool power_cut = !durable_ || MustSurvivePowerCut(*durable_, state_);
  Error err = RenameReplace(temp_path, path_,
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
  const int64_t now = std::chrono::floor<std::chrono::seconds>(
                          clock_.WallNow().time_since_epoch())
                          .count();
  state_.Command = CommandState{pid, epoch, std::move(version), now};
}

bool StateManager::SetCommandVersion(int64_t pid, const std::string& version) {
  MutexLock lock(mu_);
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
  return ++state_.CrashCount;
}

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
