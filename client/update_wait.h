#ifndef ZORVANE_CLIENT_UPDATE_WAIT_H_
#define ZORVANE_CLIENT_UPDATE_WAIT_H_

#include <chrono>
#include <optional>
#include <string>

#include "client/command_client.h"
#include "core/ipc/ipc_message.h"
#include "core/supervision/update_record.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/shutdown_signal.h"

namespace zorvane {

// An update to send and wait out.
struct UpdateWaitRequest {
  UpdateKind kind = UpdateKind::kCommand;
  // Absolute: the Core renames the file from its own directory.
  std::string path;
  // A Core's SHA-256, 64 hex digits; optional.
  std::string expected_hash;
  // An operator's leave for a build older than the running one.
  bool allow_downgrade = false;
  // From the first dial to the verdict.
  Duration timeout = std::chrono::minutes(5);
  // Between two looks at a busy Core or a pending record.
  Duration poll_interval = std::chrono::milliseconds(250);
};

// How the wait ended.
enum class UpdateWaitEnd {
  // The record has its outcome: kept, rolled back, failed, refused or
  // interrupted.
  kVerdict,
  // The Core answered the request with ERROR and kept no record of it.
  kRefused,
  // No verdict within the timeout; the update may still be under way.
  kTimedOut,
};

struct UpdateWaitResult {
  UpdateWaitEnd end = UpdateWaitEnd::kTimedOut;
  // The update's record as last seen (kTimedOut: pending, or none yet).
  std::optional<UpdateRecord> record{};
  // kRefused: the Core's reply line, line feed removed.
  std::string refusal{};
};

// The wait's view of the Core: one request at a time, and a new connection
// after the old one broke (a Core that hands over to its successor closes
// every connection).
class UpdateWaitLink {
 public:
  virtual ~UpdateWaitLink() = default;
  virtual Result<IPCMessage> Request(const IPCMessage& request) = 0;
  // Dials until connected or `deadline` has passed.
  virtual Error Reconnect(MonoTime deadline) = 0;
};

// Sends the update as soon as the Core is idle and waits for its verdict.
// While the Core is busy (another update, a grace window) it looks again
// every poll interval; a BUSY reply, from a Core that became busy in
// between, sends it back to waiting. After OK it reads the Core's status
// until the update's record has an outcome: the record is the newest one
// for the same file and kind with an id above the newest before the
// request. A broken connection is dialled again, so the wait follows a
// Core across its own update (the successor carries a higher epoch).
// Errors: the Core could not be reached (the dial's error), the connection
// broke before the Core answered the request, or `cancel` was raised
// (kClosed).
Result<UpdateWaitResult> UpdateAndWait(UpdateWaitLink& link, Clock& clock,
                                       const UpdateWaitRequest& request,
                                       ShutdownSignal* cancel);

// UpdateAndWait over `client`, which is dialled first when not connected.
Result<UpdateWaitResult> UpdateAndWait(CommandClient& client, Clock& clock,
                                       const UpdateWaitRequest& request,
                                       ShutdownSignal* cancel);

}  // namespace zorvane

#endif  // ZORVANE_CLIENT_UPDATE_WAIT_H_
