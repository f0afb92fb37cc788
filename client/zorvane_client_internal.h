#ifndef ZORVANE_CLIENT_ZORVANE_CLIENT_INTERNAL_H_
#define ZORVANE_CLIENT_ZORVANE_CLIENT_INTERNAL_H_

// The C interface's handle made from the C++ side, with every option of the
// client and a clock of the caller's choice. Not installed.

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

}  // namespace zorvane

#endif  // ZORVANE_CLIENT_ZORVANE_CLIENT_INTERNAL_H_
