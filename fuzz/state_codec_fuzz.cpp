// Feeds arbitrary bytes to the state file's codec (EncodeState/DecodeState),
// twice: as the text of a state file, and as the fields of a record to
// write. Checks what holds for every input: text that is not a JSON object
// changes nothing, and every record the Core can hold survives a write and
// a read.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/state/state_manager.h"

namespace {

using zorvane::DecodeState;
using zorvane::EncodeState;
using zorvane::Error;
using zorvane::PersistentState;
using zorvane::Result;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// A record that differs from `s` in every field, so that a field the
// decoder skips shows.
PersistentState Unlike(const PersistentState& s) {
  PersistentState other = s;
  other.CoreEpoch ^= 1;
  other.Command.PID ^= 1;
  other.Command.Epoch ^= 1;
  other.Command.Version += 'x';
  other.Command.SpawnedAt ^= 1;
  other.CrashCount ^= 1;
  other.Distress = !other.Distress;
  return other;
}

// The file's form: one compact object, no line break, every key in order.
void CheckForm(const std::string& encoded) {
  Check(encoded.starts_with("{\"core_epoch\":"), "core_epoch comes first");
  Check(encoded.find("\"command\":{\"pid\":") != std::string::npos,
        "command with its pid follows");
  Check(encoded.ends_with('}'), "the object ends the text");
  Check(encoded.find('\n') == std::string::npos, "no line break");
}

// Writes `s` and reads it back into a record unlike it.
PersistentState WriteAndRead(const PersistentState& s) {
  const std::string encoded = EncodeState(s);
  CheckForm(encoded);
  PersistentState back = Unlike(s);
  Check(!DecodeState(encoded, &back), "a written record reads cleanly");
  return back;
}

void CheckText(std::string_view text) {
  const PersistentState before =
      Unlike(PersistentState{.CoreEpoch = 7,
                             .Command = {.PID = 4242,
                                         .Epoch = 6,
                                         .Version = "1.2.3",
                                         .SpawnedAt = 1'700'000'000},
                             .CrashCount = 2,
                             .Distress = true});
  PersistentState state = before;
  const Error err = DecodeState(text, &state);
  Result<zorvane::json::Value> parsed = zorvane::json::Parse(text);
  if (!parsed.ok() || !parsed->IsObject()) {
    Check(static_cast<bool>(err), "text that is not an object is refused");
    Check(state == before, "text that is not an object changes nothing");
  }
  if (err) Check(!err.message().empty(), "an error has a message");
  // Whatever the text left in the record is written and read back as is.
  Check(WriteAndRead(state) == state, "a read record survives a write");
}

void CheckRecord(FuzzedDataProvider& data) {
  PersistentState s;
  s.CoreEpoch = data.ConsumeIntegral<int64_t>();
  s.Command.PID = data.ConsumeIntegral<int64_t>();
  s.Command.Epoch = data.ConsumeIntegral<int64_t>();
  s.Command.SpawnedAt = data.ConsumeIntegral<int64_t>();
  s.CrashCount = data.ConsumeIntegral<int64_t>();
  s.Distress = data.ConsumeBool();
  s.Command.Version = data.ConsumeRemainingBytesAsString();

  const PersistentState back = WriteAndRead(s);
  Check(back.CoreEpoch == s.CoreEpoch && back.Command.PID == s.Command.PID &&
            back.Command.Epoch == s.Command.Epoch &&
            back.Command.SpawnedAt == s.Command.SpawnedAt &&
            back.CrashCount == s.CrashCount && back.Distress == s.Distress,
        "numbers and flags survive a write and a read");
  bool ascii = true;
  for (unsigned char c : s.Command.Version) ascii = ascii && c < 0x80;
  // Bytes that are not UTF-8 are written as U+FFFD; after that one change
  // the version is stable.
  if (ascii) Check(back == s, "an ASCII version survives a write and a read");
  Check(WriteAndRead(back) == back, "a written version is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckText(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider provider(data, size);
  CheckRecord(provider);
  return 0;
}
