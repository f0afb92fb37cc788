#include "core/ipc/ipc_message.h"

#include "core/json.h"

namespace zorvane {

std::string EncodeIPCMessage(const IPCMessage& m) {
  json::ObjectWriter writer;
  writer.String("type", m.Type);
  if (!m.Path.empty()) writer.String("path", m.Path);
  if (!m.Version.empty()) writer.String("version", m.Version);
  if (!m.Error.empty()) writer.String("error", m.Error);
  if (!m.ExpectedHash.empty()) writer.String("expected_hash", m.ExpectedHash);
  if (m.Epoch != 0) writer.Int("epoch", m.Epoch);
  std::string line = writer.Take();
  line += '\n';
  return line;
}

Result<IPCMessage> DecodeIPCMessage(std::string_view line) {
  auto value = json::Parse(line);
  if (!value.ok()) return value.error();
  IPCMessage message;
  if (value->IsNull()) return message;
  const json::Field fields[] = {
      {"type", &message.Type},
      {"path", &message.Path},
      {"version", &message.Version},
      {"error", &message.Error},
      {"expected_hash", &message.ExpectedHash},
      {"epoch", &message.Epoch},
  };
  if (Error err = json::DecodeObject(*value, fields, "")) return err;
  return message;
}

}  // namespace zorvane
