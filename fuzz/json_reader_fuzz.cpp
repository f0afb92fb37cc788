// Feeds arbitrary bytes to the JSON reader, binds what it reads onto a
// state-file record, and checks that everything written reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace {

using zorvane::Error;
using zorvane::Result;
using zorvane::json::AppendQuoted;
using zorvane::json::AppendValue;
using zorvane::json::DecodeObject;
using zorvane::json::Field;
using zorvane::json::Nested;
using zorvane::json::ObjectWriter;
using zorvane::json::Parse;
using zorvane::json::Value;

struct Command {
  int64_t pid = 0;
  int64_t epoch = 0;
  std::string version;
  int64_t spawned_at = 0;
  bool operator==(const Command&) const = default;
};

struct State {
  int64_t core_epoch = 0;
  Command command;
  int64_t crash_count = 0;
  bool distress = false;
  bool operator==(const State&) const = default;
};

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

Error Decode(const Value& v, State& s) {
  const Field command[] = {
      {"pid", &s.command.pid},
      {"epoch", &s.command.epoch},
      {"version", &s.command.version},
      {"spawned_at", &s.command.spawned_at},
  };
  const Field fields[] = {
      {"core_epoch", &s.core_epoch},
      {"command", Nested(command)},
      {"crash_count", &s.crash_count},
      {"distress", &s.distress},
  };
  return DecodeObject(v, fields, "state");
}

std::string Encode(const State& s) {
  ObjectWriter w;
  w.Int("core_epoch", s.core_epoch);
  w.Object("command", [&](ObjectWriter& c) {
    c.Int("pid", s.command.pid);
    c.Int("epoch", s.command.epoch);
    c.String("version", s.command.version);
    c.Int("spawned_at", s.command.spawned_at);
  });
  w.Int("crash_count", s.crash_count);
  w.Bool("distress", s.distress);
  return w.Take();
}

// Structural equality without recursion: inputs nest up to the reader's
// depth limit.
bool SameTree(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type() || x->boolean() != y->boolean() ||
        x->text() != y->text() || x->items().size() != y->items().size() ||
        x->members().size() != y->members().size()) {
      return false;
    }
    for (size_t i = 0; i < x->items().size(); ++i) {
      pending.emplace_back(&x->items()[i], &y->items()[i]);
    }
    for (size_t i = 0; i < x->members().size(); ++i) {
      if (x->members()[i].first != y->members()[i].first) return false;
      pending.emplace_back(&x->members()[i].second, &y->members()[i].second);
    }
  }
  return true;
}

void CheckQuoting(std::string_view bytes) {
  std::string quoted;
  AppendQuoted(quoted, bytes);
  Result<Value> read = Parse(quoted);
  Check(read.ok() && read->IsString(), "quoted bytes read back as a string");
  // What came back is valid UTF-8, so another round leaves it alone.
  std::string again;
  AppendQuoted(again, read->text());
  Result<Value> reread = Parse(again);
  Check(reread.ok() && reread->text() == read->text(),
        "quoting is stable after one round");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckQuoting(text);

  Result<Value> parsed = Parse(text);
  if (!parsed.ok()) {
    Check(!parsed.error().message().empty(), "syntax errors have a message");
    return 0;
  }

  // The compact form reads back as the same tree.
  std::string compact;
  AppendValue(compact, *parsed);
  Result<Value> reparsed = Parse(compact);
  Check(reparsed.ok(), "compact form parses");
  Check(SameTree(*parsed, *reparsed), "compact form reads back the same");

  State state;
  const Error err = Decode(*parsed, state);
  if (!parsed->IsObject()) {
    Check(static_cast<bool>(err), "non-object top level is refused");
    Check(state == State(), "non-object top level changes nothing");
  }
  // A record always survives a write and a read.
  const std::string encoded = Encode(state);
  Result<Value> encoded_tree = Parse(encoded);
  Check(encoded_tree.ok(), "encoded record parses");
  // Start from different values everywhere, so that a skipped field shows.
  State decoded = state;
  decoded.core_epoch ^= 1;
  decoded.command.pid ^= 1;
  decoded.command.epoch ^= 1;
  decoded.command.version += 'x';
  decoded.command.spawned_at ^= 1;
  decoded.crash_count ^= 1;
  decoded.distress = !decoded.distress;
  Check(!Decode(*encoded_tree, decoded), "encoded record decodes cleanly");
  Check(decoded == state, "encoded record decodes to the same record");
  return 0;
}
