#ifndef ZORVANE_CLIENT_ZORVANE_CLIENT_INTERNAL_H_
#define ZORVANE_CLIENT_ZORVANE_CLIENT_INTERNAL_H_

// The C interface's handle made from the C++ side, with every option of the
// client and a clock of the caller's choice, and what the C interface's
// sources share. Not installed.

#include <string_view>

#include "client/command_client.h"
#include "client/zorvane_client.h"
#include "platform/clock.h"

namespace zorvane {

// Makes a handle over a CommandClient with `options`, whose pauses,
// heartbeats and timeouts run on `clock`; the clock must outlive the handle.
// zorvane_client_create is this with options from its arguments and the real
// clock. Never throws; failures are reported as by zorvane_client_create.
zorvane_status NewClientHandle(ClientOptions options, Clock& clock,
                               zorvane_client** out) noexcept;

// Records `text` as the calling thread's zorvane_last_error ("" for
// ZORVANE_OK) and returns `status`. Never throws.
zorvane_status RecordOutcome(zorvane_status status,
                             std::string_view text) noexcept;

// Decodes the reply line `line` into a new reply at *out. A line that does
// not decode fails with `on_bad` and leaves *out NULL. Records the outcome
// as RecordOutcome does. Never throws.
zorvane_status NewReply(std::string_view line, zorvane_status on_bad,
                        zorvane_reply** out) noexcept;

}  // namespace zorvane

#endif  // ZORVANE_CLIENT_ZORVANE_CLIENT_INTERNAL_H_
