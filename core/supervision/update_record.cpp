/*
 * Turns update records into JSON and back, and formats the timestamps they carry. Enum values
 * travel as words from one table, which both directions share, so whatever ToString writes the
 * parsing side recognises. A history is an object with a single "updates" array; encoding builds
 * it record by record, and decoding checks the outer shape first and then hands each item to the
 * record decoder, whose first error ends the whole decode.
 */
#include "core/supervision/update_record.h"

#include <chrono>

namespace zorvane {
namespace {

// Each array is indexed by the numeric value of its enum, so the order here must match the
// enumerators: "failed" at index 3 is the name of the outcome with value 3. A new enumerator needs
// its entry, or ToString reads past the array. The words are also what saved files contain, so
// renaming one makes records that hold the old word undecodable.
struct Names {
  std::string_view kinds[2] = {"command", "core"};
  std::string_view outcomes[6] = {"pending", "kept",    "rolled_back",
                                  "failed",  "refused", "interrupted"};
  std::string_view stages[2] = {"staged", "installed"};
};
constexpr Names kNames;

// The matching position is itself the enum value, the reverse of the lookup in ToString. Matching
// is exact, including case, and an unknown word gives no value instead of a default.
template <typename Enum, size_t N>
std::optional<Enum> ParseName(const std::string_view (&names)[N],
                              std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view ToString(UpdateKind kind) {
  return kNames.kinds[static_cast<size_t>(kind)];
}
std::string_view ToString(UpdateOutcome outcome) {
  return kNames.outcomes[static_cast<size_t>(outcome)];
}
std::string_view ToString(UpdateStage stage) {
  return kNames.stages[static_cast<size_t>(stage)];
}
std::optional<UpdateKind> ParseUpdateKind(std::string_view text) {
  return ParseName<UpdateKind>(kNames.kinds, text);
}
std::optional<UpdateOutcome> ParseUpdateOutcome(std::string_view text) {
  return ParseName<UpdateOutcome>(kNames.outcomes, text);
}

// Writes into the caller's writer, so the fields can also become part of a larger object. The keys
// must stay the same as those in DecodeUpdateRecord's field table.
void WriteUpdateRecord(json::ObjectWriter& w, const UpdateRecord& r) {
  w.Int("id", r.Id);
  w.String("kind", ToString(r.Kind));
  w.String("path", r.Path);
  w.String("from_version", r.FromVersion);
  w.String("to_version", r.ToVersion);
  w.String("sha256", r.Sha256);
  w.String("started", r.Started);
  w.String("ended", r.Ended);
  w.String("outcome", ToString(r.Outcome));
  w.String("stage", ToString(r.Stage));
  w.String("reason", r.Reason);
  w.Int("epoch", r.Epoch);
}

std::string EncodeUpdateRecord(const UpdateRecord& record) {
  json::ObjectWriter w;
  WriteUpdateRecord(w, record);
  return w.Take();
}

Error DecodeUpdateRecord(const json::Value& value, UpdateRecord* record) {
  UpdateRecord r;
  // The enums are read as text first and start with the names of the record's defaults, so a
  // string that decoding leaves untouched parses back to its default.
  std::string kind(ToString(r.Kind));
  std::string outcome(ToString(r.Outcome));
  std::string stage(ToString(r.Stage));
  const json::Field fields[] = {
      {"id", &r.Id},
      {"kind", &kind},
      {"path", &r.Path},
      {"from_version", &r.FromVersion},
      {"to_version", &r.ToVersion},
      {"sha256", &r.Sha256},
      {"started", &r.Started},
      {"ended", &r.Ended},
      {"outcome", &outcome},
      {"stage", &stage},
      {"reason", &r.Reason},
      {"epoch", &r.Epoch},
  };
  if (Error err = json::DecodeObject(value, fields, "update")) return err;
  std::optional<UpdateKind> k = ParseUpdateKind(kind);
  std::optional<UpdateOutcome> o = ParseUpdateOutcome(outcome);
  std::optional<UpdateStage> s = ParseName<UpdateStage>(kNames.stages, stage);
  // `*record` is assigned only after all three words are recognised, so on an error the caller's
  // record is unchanged.
  if (!k) return Error::Msg("update: unknown kind \"" + kind + "\"");
  if (!o) return Error::Msg("update: unknown outcome \"" + outcome + "\"");
  if (!s) return Error::Msg("update: unknown stage \"" + stage + "\"");
  r.Kind = *k;
  r.Outcome = *o;
  r.Stage = *s;
  *record = std::move(r);
  return {};
}

// An empty list gives {"updates":[]}, which decodes to an empty list again.
std::string EncodeUpdateHistory(const std::vector<UpdateRecord>& records) {
  std::string out = "{\"updates\":[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += EncodeUpdateRecord(records[i]);
  }
  out += "]}";
  return out;
}

Result<std::vector<UpdateRecord>> DecodeUpdateHistory(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  if (!value.ok()) return value.error();
  if (!value->IsObject()) return Error::Msg("update history: not an object");
  std::vector<UpdateRecord> records;
  for (const json::Value::Member& member : value->members()) {
    // Other members are skipped, and an object without "updates" yields an empty history, not an
    // error.
    if (member.first != "updates") continue;
    if (!member.second.IsArray()) {
      return Error::Msg("update history: \"updates\" is not an array");
    }
    // Should the member appear more than once, the last array replaces the earlier ones instead of
    // adding to them.
    records.clear();
    for (const json::Value& item : member.second.items()) {
      UpdateRecord record;
      if (Error err = DecodeUpdateRecord(item, &record)) return err;
      records.push_back(std::move(record));
    }
  }
  return records;
}

std::string FormatUtc(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  // floor rounds towards the past, so the time of day is never negative even before 1970: -1 gives
  // 1969-12-31T23:59:59Z. For 90061 the day is 1970-01-02 and the remaining 3661 seconds give
  // 01:01:01.
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{t - day};
  // Room for what gcc reckons the widest fields could print, which a valid
  // time never does (-Wformat-truncation).
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return buffer;
}

}  // namespace zorvane
