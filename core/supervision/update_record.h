#ifndef ZORVANE_CORE_SUPERVISION_UPDATE_RECORD_H_
#define ZORVANE_CORE_SUPERVISION_UPDATE_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/error.h"

namespace zorvane {

enum class UpdateKind { kCommand, kCore };

// How an update ended; kPending until its verdict.
enum class UpdateOutcome {
  kPending,
  // The new build passed its grace window (a Command) or started (a Core).
  kKept,
  // The new build crashed, sent no heartbeat or could not start, and the
  // previous build took its place again.
  kRolledBack,
  // As kRolledBack, with no previous build to go back to: the new build
  // stays in place.
  kFailed,
  // Refused before the new build ran; nothing was changed, or everything
  // was put back.
  kRefused,
  // The Core ended before the verdict and could not carry the update on.
  kInterrupted,
};

// How far a pending update got: what the next Core finds on disk.
enum class UpdateStage {
  // The new build lies under the staged name, the running build untouched.
  kStaged,
  // The new build is installed (a Command: it may still be waiting for its
  // grace window; a Core: the process is about to end).
  kInstalled,
};

// One update, from its request to its outcome.
struct UpdateRecord {
  int64_t Id = 0;
  UpdateKind Kind = UpdateKind::kCommand;
  // The file the request named.
  std::string Path;
  std::string FromVersion;
  std::string ToVersion;
  // The SHA-256 of the new build as it was staged.
  std::string Sha256;
  // UTC, RFC 3339 ("2026-12-18T09:30:00Z"); Ended is "" while pending.
  std::string Started;
  std::string Ended;
  UpdateOutcome Outcome = UpdateOutcome::kPending;
  UpdateStage Stage = UpdateStage::kStaged;
  // Why it was refused, rolled back, failed or interrupted.
  std::string Reason;
  // The epoch of the Core that took the request.
  int64_t Epoch = 0;

  friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

// "command", "core"; "pending", "kept", "rolled_back", "failed", "refused",
// "interrupted"; "staged", "installed".
std::string_view ToString(UpdateKind kind);
std::string_view ToString(UpdateOutcome outcome);
std::string_view ToString(UpdateStage stage);
std::optional<UpdateKind> ParseUpdateKind(std::string_view text);
std::optional<UpdateOutcome> ParseUpdateOutcome(std::string_view text);

// One record as a compact JSON object, every member written:
// {"id":N,"kind":S,"path":S,"from_version":S,"to_version":S,"sha256":S,
//  "started":S,"ended":S,"outcome":S,"stage":S,"reason":S,"epoch":N}
std::string EncodeUpdateRecord(const UpdateRecord& record);
// The same members, written into `writer`.
void WriteUpdateRecord(json::ObjectWriter& writer, const UpdateRecord& record);
// Reads a decoded object into `*record`; unknown members are ignored, a
// missing one keeps its default, an unknown kind, outcome or stage is an
// error.
Error DecodeUpdateRecord(const json::Value& value, UpdateRecord* record);

// The history file: {"updates":[record,...]}, oldest first.
std::string EncodeUpdateHistory(const std::vector<UpdateRecord>& records);
Result<std::vector<UpdateRecord>> DecodeUpdateHistory(std::string_view text);

// The time `unix_seconds` as RFC 3339 in UTC.
std::string FormatUtc(int64_t unix_seconds);

}  // namespace zorvane

#endif  // ZORVANE_CORE_SUPERVISION_UPDATE_RECORD_H_
