/*
 * Converts an IPCMessage to and from one line of JSON. Encoding writes the members one by one and
 * leaves out those at their defaults; decoding binds each JSON name to the address of a field and
 * lets the JSON layer fill it. The status details sit beside "type" in the same object, so
 * DecodeIPCMessage passes the whole parsed value on to DecodeDetails for a second reading.
 */
#include "core/ipc/ipc_message.h"

#include <climits>
#include <utility>

#include "core/json.h"

namespace zorvane {

std::string EncodeIPCMessage(const IPCMessage& m) {
  json::ObjectWriter writer;
  writer.String("type", m.Type);
  // A member left out here still reads back right, because the decoder starts from a message
  // holding the same defaults.
  if (!m.Path.empty()) writer.String("path", m.Path);
  if (!m.Version.empty()) writer.String("version", m.Version);
  if (!m.Error.empty()) writer.String("error", m.Error);
  if (!m.ExpectedHash.empty()) writer.String("expected_hash", m.ExpectedHash);
  if (m.Epoch != 0) writer.Int("epoch", m.Epoch);
  if (m.AllowDowngrade) writer.Bool("allow_downgrade", true);
  // This pointer borrows from the message, which outlives the writer and the lambdas that capture
  // it.
  if (const CoreStatusDetails* d = m.Details ? &*m.Details : nullptr) {
    writer.Object("core", [d](json::ObjectWriter& core) {
      core.Int("pid", d->CorePid);
      core.Int("epoch", d->CoreEpoch);
      core.String("state", d->State);
      core.Int("crash_count", d->CrashCount);
      core.Bool("distress", d->Distress);
      core.Bool("gave_up", d->GaveUp);
    });
    writer.Object("command", [d](json::ObjectWriter& command) {
      command.Int("pid", d->CommandPid);
      command.Int("uptime_s", d->CommandUptimeSeconds);
      // Presence is tested, not the value: an exit code of 0 is written, and only a missing one is
      // left out.
      if (d->LastExitCode) command.Int("last_exit_code", *d->LastExitCode);
    });
    if (d->LastUpdate) {
      writer.Object("last_update", [d](json::ObjectWriter& update) {
        WriteUpdateRecord(update, *d->LastUpdate);
      });
    }
  }
  std::string line = writer.Take();
  line += '\n';
  return line;
}

namespace {

// The "core" and "command" members of a CORE_STATUS reply.
Result<CoreStatusDetails> DecodeDetails(const json::Value& value) {
  CoreStatusDetails details;
  // No exit code is this one: an int64 field that nothing wrote keeps it.
  constexpr int64_t kNoExit = INT64_MIN;
  int64_t last_exit = kNoExit;
  // The tables hold addresses of local variables, so details and last_exit must stay in place
  // until DecodeObject has run.
  const json::Field core[] = {
      {"pid", &details.CorePid},       {"epoch", &details.CoreEpoch},
      {"state", &details.State},       {"crash_count", &details.CrashCount},
      {"distress", &details.Distress}, {"gave_up", &details.GaveUp},
  };
  const json::Field command[] = {
      {"pid", &details.CommandPid},
      {"uptime_s", &details.CommandUptimeSeconds},
      {"last_exit_code", &last_exit},
  };
  const json::Field fields[] = {
      {"core", json::Nested(core)},
      {"command", json::Nested(command)},
  };
  if (Error err = json::DecodeObject(value, fields, "")) return err;
  // An exit code of 0 in the line thus becomes a set LastExitCode, while a line without the member
  // leaves it empty.
  if (last_exit != kNoExit) details.LastExitCode = last_exit;
  // The update record has a decoder of its own and is picked out by name here. A null counts as no
  // update, but a malformed record fails the whole line.
  for (const json::Value::Member& member : value.members()) {
    if (member.first != "last_update" || member.second.IsNull()) continue;
    UpdateRecord update;
    if (Error err = DecodeUpdateRecord(member.second, &update)) return err;
    details.LastUpdate = std::move(update);
  }
  return details;
}

}  // namespace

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
      {"allow_downgrade", &message.AllowDowngrade},
  };
  if (Error err = json::DecodeObject(*value, fields, "")) return err;
  // The type must be decoded before this test. In a message of another type, "core" and "command"
  // are not read and Details stays empty.
  if (message.Type == "CORE_STATUS") {
    auto details = DecodeDetails(*value);
    if (!details.ok()) return details.error();
    message.Details = std::move(details).value();
  }
  return message;
}

}  // namespace zorvane
