#ifndef ZORVANE_CORE_STATE_STATE_MANAGER_H_
#define ZORVANE_CORE_STATE_STATE_MANAGER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace zorvane {

// The Command process the Core owns; all zero when it owns none.
struct CommandState {
  int64_t PID = 0;
  int64_t Epoch = 0;
  std::string Version;
  int64_t SpawnedAt = 0;  // Unix seconds of the latest SetCommand

  friend bool operator==(const CommandState&, const CommandState&) = default;
};

// What survives a restart of the Core: the record of core-state.json.
struct PersistentState {
  int64_t CoreEpoch = 0;
  CommandState Command;
  int64_t CrashCount = 0;
  bool Distress = false;

  friend bool operator==(const PersistentState&,
                         const PersistentState&) = default;
};

// The file's form: one compact JSON object with every key, in the order
// core_epoch, command {pid, epoch, version, spawned_at}, crash_count,
// distress; no whitespace, no trailing newline.
std::string EncodeState(const PersistentState& state);

// Reads `text` into `*state`. Text that is not JSON, or whose top level is
// not an object, changes nothing and is an error. Otherwise keys match
// exactly, then ignoring case; unknown keys are ignored; missing and null
// members leave their field alone; a member of the wrong type leaves its
// field alone while the others are still stored, and the error names it.
Error DecodeState(std::string_view text, PersistentState* state);

// Whether a save of `next` must survive a power cut, given `durable`, the
// record last made to: when the epoch, the crash count or distress differ.
// The owned Command's record names a process of this boot, which a power cut
// ends (and the next Core ends every Command at its start anyway), so a save
// that changes only it need only outlive a crash of the Core.
bool MustSurvivePowerCut(const PersistentState& durable,
                         const PersistentState& next);

// Guards the Core's persistent record and its file, core-state.json in the
// base directory. Any thread may call any operation; each holds the lock for
// its whole run, Save across all of its file operations. Nothing here writes
// the file except Save. The lock is taken after the supervisor's and never
// calls out; the save observer is called once it is released.
class StateManager {
 public:
  // The record is all zero until Load. `clock` stamps SetCommand and must
  // outlive the manager.
  StateManager(std::string_view base_dir, Clock& clock);
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  // Reads the file. A missing file (or directory) zeroes the record and is
  // no error. Another read failure, a file larger than 1 MiB (not read
  // whole), or text that is not JSON, returns the error and leaves the
  // record as it was. Members of the wrong type are
  // skipped and reported while the rest of the file is still taken.
  Error Load() EXCLUDES(mu_);

  // Writes the record to "<path>.tmp", flushes it to the disk and renames it
  // over the file, so the file always holds either the previous or the new
  // complete record, after a crash of the Core or of the machine. The rename
  // is made durable (the directory synced) only when MustSurvivePowerCut
  // says so; after a power cut the file may then hold an earlier record that
  // differs from this one only in the owned Command. The temporary file is
  // created anew, never opened through what a crash (or anyone) left under
  // its name. A failure leaves the record in memory as it is.
  Error Save() EXCLUDES(mu_);

  // Called after every Save, failed or not, on the saving thread with the
  // lock released (the metrics file follows the record). Set before any
  // other thread uses the manager.
  void SetSaveObserver(std::function<void()> observer) {
    save_observer_ = std::move(observer);
  }

  PersistentState Get() EXCLUDES(mu_);

  // Returns the new epoch.
  int64_t IncrementEpoch() EXCLUDES(mu_);
  int64_t GetEpoch() EXCLUDES(mu_);

  // Records the owned Command, stamped with the wall clock's current time.
  void SetCommand(int64_t pid, int64_t epoch, std::string version)
      EXCLUDES(mu_);
  // Forgets the owned Command: every field zero.
  void ClearCommand() EXCLUDES(mu_);
  CommandState GetCommand() EXCLUDES(mu_);
  // Sets the owned Command's version (and stamps it like SetCommand) only
  // while the record still names `pid` and holds another version, in one
  // step; returns whether it changed the record.
  bool SetCommandVersion(int64_t pid, const std::string& version) EXCLUDES(mu_);

  // Returns the new count.
  int64_t IncrementCrashCount() EXCLUDES(mu_);
  void ResetCrashCount() EXCLUDES(mu_);
  int64_t GetCrashCount() EXCLUDES(mu_);

  void SetDistress(bool distress) EXCLUDES(mu_);
  bool GetDistress() EXCLUDES(mu_);

  // Full path of the state file.
  const std::string& path() const { return path_; }

 private:
  Error save() EXCLUDES(mu_);

  const std::string path_;
  Clock& clock_;
  std::function<void()> save_observer_;
  Mutex mu_;
  PersistentState state_ GUARDED_BY(mu_);
  // The record whose rename was last made durable; none before the first.
  std::optional<PersistentState> durable_ GUARDED_BY(mu_);
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_STATE_STATE_MANAGER_H_
