/*
 * Keeps the update history as a list ordered from oldest to newest and rewrites its file whenever
 * a record is opened, changed or closed. Load fills the list and has to come first, since it
 * discards what is in memory; Begin appends a pending record, Amend edits it and Finish gives it
 * its outcome, after which both refuse that id. The lock is held across the file write too, so
 * successive versions of the file follow the order of the changes in memory.
 */
#include "core/supervision/update_ledger.h"

#include <chrono>

#include "core/state/atomic_file.h"
#include "platform/file.h"

namespace zorvane {
namespace {

// Twenty records take a few kilobytes.
constexpr int64_t kMaxHistoryFileSize = int64_t{1} << 20;

std::string VersionText(const std::string& version) {
  return version.empty() ? std::string("unknown") : version;
}

}  // namespace

UpdateLedger::UpdateLedger(std::string_view base_dir, Clock& clock,
                           Logger& logger)
    : path_(JoinPath(base_dir, kUpdateHistoryFileName)),
      clock_(clock),
      logger_(logger) {}

Error UpdateLedger::Load() {
  MutexLock lock(mu_);
  // Cleared before the read, so no error return below leaves records of an earlier load behind.
  records_.clear();
  Result<std::string> data = ReadSmallFile(path_, kMaxHistoryFileSize);
  if (!data.ok()) {
    if (data.error().Is(ErrorKind::kNotFound)) return {};
    return data.error();
  }
  Result<std::vector<UpdateRecord>> records = DecodeUpdateHistory(*data);
  if (!records.ok()) {
    return records.error().Wrap("decode " + path_);
  }
  records_ = std::move(records).value();
  return {};
}

Result<UpdateRecord> UpdateLedger::Begin(UpdateKind kind, std::string path,
                                         std::string from_version,
                                         int64_t epoch) {
  MutexLock lock(mu_);
  UpdateRecord record;
  // Counts on from the last id, not from the number of records, so trimming never frees an id for
  // reuse: with 1 to 20 kept, the next is 21, and the trim below leaves 2 to 21.
  record.Id = records_.empty() ? 1 : records_.back().Id + 1;
  record.Kind = kind;
  record.Path = std::move(path);
  record.FromVersion = std::move(from_version);
  record.Started = FormatUtc(std::chrono::duration_cast<std::chrono::seconds>(
                                 clock_.WallNow().time_since_epoch())
                                 .count());
  record.Epoch = epoch;
  records_.push_back(record);
  if (records_.size() > kKept) {
    records_.erase(records_.begin(), records_.end() - kKept);
  }
  // The new record is still the last element after the trim, so pop_back takes out exactly the one
  // whose save failed and Pending cannot return it.
  if (Error err = save()) {
    records_.pop_back();
    return err;
  }
  return record;
}

// `change` runs with mu_ held, so it must not call an operation of the ledger that takes the lock.
// If it set the outcome, a later Finish would find nothing pending and log no verdict.
Error UpdateLedger::Amend(int64_t id,
                          const std::function<void(UpdateRecord&)>& change) {
  MutexLock lock(mu_);
  UpdateRecord* record = find(id);
  if (!record || record->Outcome != UpdateOutcome::kPending) {
    return Error::Msg("no pending update " + std::to_string(id));
  }
  change(*record);
  return save();
}

std::optional<UpdateRecord> UpdateLedger::Finish(int64_t id,
                                                 UpdateOutcome outcome,
                                                 std::string reason,
                                                 std::string to_version) {
  UpdateRecord done;
  {
    MutexLock lock(mu_);
    UpdateRecord* record = find(id);
    // Makes the first outcome final: a second call for the same id changes, saves and logs
    // nothing.
    if (!record || record->Outcome != UpdateOutcome::kPending) {
      return std::nullopt;
    }
    record->Outcome = outcome;
    record->Reason = std::move(reason);
    if (!to_version.empty()) record->ToVersion = std::move(to_version);
    record->Ended = FormatUtc(std::chrono::duration_cast<std::chrono::seconds>(
                                  clock_.WallNow().time_since_epoch())
                                  .count());
    // Copied under the lock because the verdict is logged after its release, when another thread
    // may already be changing records_.
    done = *record;
    if (Error err = save()) {
      logger_.LogWarning("[CORE] Failed to save the update history: ", err);
    }
  }
  // Reads, for example, "command 1.4 → 1.5 (update 7)"; an empty version shows as "unknown".
  const std::string what = std::string(ToString(done.Kind)) + " " +
                           VersionText(done.FromVersion) + " → " +
                           VersionText(done.ToVersion) + " (update " +
                           std::to_string(done.Id) + ")";
  switch (done.Outcome) {
    case UpdateOutcome::kKept:
      logger_.LogInfo("[CORE] Update kept: ", what);
      break;
    case UpdateOutcome::kRolledBack:
      logger_.LogWarning("[CORE] Update rolled back: ", what, ": ",
                         done.Reason);
      break;
    case UpdateOutcome::kFailed:
      logger_.LogError("[CORE] Update failed: ", what, ": ", done.Reason);
      break;
    case UpdateOutcome::kRefused:
      logger_.LogWarning("[CORE] Update refused: ", what, ": ", done.Reason);
      break;
    case UpdateOutcome::kInterrupted:
      logger_.LogWarning("[CORE] Update interrupted: ", what, ": ",
                         done.Reason);
      break;
    case UpdateOutcome::kPending:
      break;
  }
  return done;
}

std::optional<UpdateRecord> UpdateLedger::Last() {
  MutexLock lock(mu_);
  if (records_.empty()) return std::nullopt;
  return records_.back();
}

std::optional<UpdateRecord> UpdateLedger::Pending() {
  MutexLock lock(mu_);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->Outcome == UpdateOutcome::kPending) return *it;
  }
  return std::nullopt;
}

std::vector<UpdateRecord> UpdateLedger::All() {
  MutexLock lock(mu_);
  return records_;
}

Error UpdateLedger::save() {
  Error err = ReplaceFileContents(path_, EncodeUpdateHistory(records_),
                                  RenameDurability::kPowerCut);
  if (change_observer_) change_observer_();
  // A replacement that reports kNotDurable counts as saved: Begin keeps its record and Finish logs
  // no warning.
  if (err.Is(ErrorKind::kNotDurable)) return {};
  return err;
}

// The pointer goes into records_, so it holds only while mu_ is held and until the vector next
// grows or is trimmed.
UpdateRecord* UpdateLedger::find(int64_t id) {
  for (UpdateRecord& record : records_) {
    if (record.Id == id) return &record;
  }
  return nullptr;
}

}  // namespace zorvane
