// Feeds arbitrary bytes to the JSON reader and its quoting, and checks that
// everything written reads back the same. The state file's record, bound
// through the reader's field tables, has a target of its own
// (state_codec_fuzz.cpp).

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

using zorvane::Result;
using zorvane::json::AppendQuoted;
using zorvane::json::AppendValue;
using zorvane::json::Parse;
using zorvane::json::Value;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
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
  return 0;
}
