#ifndef ZORVANE_CORE_IPC_IPC_MESSAGE_H_
#define ZORVANE_CORE_IPC_IPC_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/supervision/update_record.h"
#include "platform/error.h"

namespace zorvane {

// What the CORE_STATUS reply tells of the Core and its Command.
struct CoreStatusDetails {
  int64_t CorePid = 0;
  int64_t CoreEpoch = 0;
  std::string State{};  // IDLE, SWAPPING, GRACE_WINDOW or HANDOFF
  int64_t CrashCount = 0;
  bool Distress = false;
  // Restarts stopped after the crash limit; an operator's RESTART resumes.
  bool GaveUp = false;
  int64_t CommandPid = 0;  // 0 when no Command runs
  int64_t CommandUptimeSeconds = 0;
  // The exit code of the Command that ended last in this run of the Core.
  std::optional<int64_t> LastExitCode{};
  // The newest update and its outcome; none before the first.
  std::optional<UpdateRecord> LastUpdate{};

  friend bool operator==(const CoreStatusDetails&,
                         const CoreStatusDetails&) = default;
};

// The one record of pipe requests and replies. Every member has a default,
// so that callers name only the ones they set.
struct IPCMessage {
  std::string Type{};
  std::string Path{};
  std::string Version{};
  std::string Error{};
  std::string ExpectedHash{};
  int64_t Epoch = 0;
  // Only in a CORE_STATUS reply, as its "core" and "command" members.
  std::optional<CoreStatusDetails> Details{};
  // An operator's update: an older build may replace a newer one.
  bool AllowDowngrade = false;

  friend bool operator==(const IPCMessage&, const IPCMessage&) = default;
};

// One reply line: compact JSON with "type" always and the other members only
// when not empty (not zero for "epoch", "allow_downgrade":true only when
// set), then a line feed. Details, when
// present, follow as
//   "core":{"pid":N,"epoch":N,"state":"S","crash_count":N,"distress":B,
//           "gave_up":B},"command":{"pid":N,"uptime_s":N[,"last_exit_code":N]}
// with every member written, then "last_update" (EncodeUpdateRecord's
// object) when there is one.
std::string EncodeIPCMessage(const IPCMessage& message);

// Reads one request line. The line must hold exactly one JSON value (white
// space around it, a carriage return and the line feed included, is
// ignored): an object, or the literal null for an all-empty message. A
// member of the wrong type, or any other value, makes the line invalid.
// Details are read for the type CORE_STATUS only.
Result<IPCMessage> DecodeIPCMessage(std::string_view line);

}  // namespace zorvane

#endif  // ZORVANE_CORE_IPC_IPC_MESSAGE_H_
