#ifndef ZORVANE_CORE_SUPERVISION_UPDATE_LEDGER_H_
#define ZORVANE_CORE_SUPERVISION_UPDATE_LEDGER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logger.h"
#include "core/supervision/update_record.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace zorvane {

// The file name of the update history in the base directory.
inline constexpr std::string_view kUpdateHistoryFileName = "core-updates.json";

// The record of the last updates, in core-updates.json in the base
// directory, replaced whole at every change as core-state.json is. Any thread
// may call any operation; the lock is taken after the supervisor's and the
// state manager's, and only the logger's is taken inside it.
class UpdateLedger {
 public:
  // How many updates the file keeps; older ones are dropped.
  static constexpr size_t kKept = 20;

  // `logger` and `clock` must outlive the ledger.
  UpdateLedger(std::string_view base_dir, Clock& clock, Logger& logger);
  UpdateLedger(const UpdateLedger&) = delete;
  UpdateLedger& operator=(const UpdateLedger&) = delete;

  // Reads the file; a missing one is an empty history. A file that cannot
  // be read or decoded is an error, and the history starts empty (the next
  // save replaces the file).
  Error Load() EXCLUDES(mu_);

  // Opens the record of a new update, pending at the staged stage, with the
  // next id and the current time, and saves it so that it outlives a power
  // cut: an update is acknowledged only once its record is on the disk.
  Result<UpdateRecord> Begin(UpdateKind kind, std::string path,
                             std::string from_version, int64_t epoch)
      EXCLUDES(mu_);

  // Changes the pending record `id` with `change` and saves it. An error
  // when there is no such pending record or the save failed.
  Error Amend(int64_t id, const std::function<void(UpdateRecord&)>& change)
      EXCLUDES(mu_);

  // Gives the pending update `id` its outcome (never kPending), stamps its
  // end, saves it and logs the verdict line the event log reports. A
  // non-empty `to_version` replaces the recorded one. Returns the record, or
  // none when `id` is not pending (it has its outcome already). A failed
  // save is logged as a warning: the outcome stands in memory.
  std::optional<UpdateRecord> Finish(int64_t id, UpdateOutcome outcome,
                                     std::string reason,
                                     std::string to_version = {}) EXCLUDES(mu_);

  // The newest record; none before the first update.
  std::optional<UpdateRecord> Last() EXCLUDES(mu_);
  // The pending record, if an update has no outcome yet.
  std::optional<UpdateRecord> Pending() EXCLUDES(mu_);
  std::vector<UpdateRecord> All() EXCLUDES(mu_);

  const std::string& path() const { return path_; }

  // Called after every save of the file, failed or not, with the ledger's
  // lock held: it may take no lock but an innermost one (the metrics file's
  // signal). Set before any other thread uses the ledger.
  void SetChangeObserver(std::function<void()> observer) {
    change_observer_ = std::move(observer);
  }

 private:
  Error save() REQUIRES(mu_);
  UpdateRecord* find(int64_t id) REQUIRES(mu_);

  const std::string path_;
  Clock& clock_;
  Logger& logger_;
  std::function<void()> change_observer_;
  Mutex mu_;
  std::vector<UpdateRecord> records_ GUARDED_BY(mu_);
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_SUPERVISION_UPDATE_LEDGER_H_
