#ifndef ZORVANE_CORE_IPC_IPC_MESSAGE_H_
#define ZORVANE_CORE_IPC_IPC_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvane {

// The one record of pipe requests and replies. Every member has a default,
// so that callers name only the ones they set.
struct IPCMessage {
  std::string Type{};
  std::string Path{};
  std::string Version{};
  std::string Error{};
  std::string ExpectedHash{};
  int64_t Epoch = 0;

  friend bool operator==(const IPCMessage&, const IPCMessage&) = default;
};

// One reply line: compact JSON with "type" always and the other members only
// when not empty (not zero for "epoch"), then a line feed.
std::string EncodeIPCMessage(const IPCMessage& message);

// Reads one request line. The line must hold exactly one JSON value (white
// space around it, a carriage return and the line feed included, is
// ignored): an object, or the literal null for an all-empty message. A
// member of the wrong type, or any other value, makes the line invalid.
Result<IPCMessage> DecodeIPCMessage(std::string_view line);

}  // namespace zorvane

#endif  // ZORVANE_CORE_IPC_IPC_MESSAGE_H_
