/*
 * Renders a MetricsSnapshot as Prometheus text. FormatPrometheusFile walks the snapshot in a fixed
 * order and appends to one Writer, a family header first and then its samples; label values pass
 * through EscapeLabelValue, which relies on Utf8SequenceLength to step over whole characters. No
 * clock is read and nothing is kept between calls, so a caller can compare two texts to see
 * whether anything changed. Some values that do not exist yet keep their header but get no sample.
 */
#include "core/metrics/prometheus_file.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace zorvane {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The states a Core shows; one it shows beyond these is listed too.
constexpr std::string_view kStates[] = {"IDLE", "SWAPPING", "GRACE_WINDOW",
                                        "ROLLING_BACK", "HANDOFF"};

// Each outcome's value also indexes updates_by_outcome, which has six slots, so a new outcome
// needs a place here and a larger array there.
constexpr UpdateOutcome kOutcomes[] = {
    UpdateOutcome::kPending,    UpdateOutcome::kKept,
    UpdateOutcome::kRolledBack, UpdateOutcome::kFailed,
    UpdateOutcome::kRefused,    UpdateOutcome::kInterrupted};

// The length of the valid UTF-8 sequence at the start of `text`; 0 when
// none starts there (overlong forms and surrogates are invalid).
size_t Utf8SequenceLength(std::string_view text) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  // Reads the first byte unchecked, so `text` must not be empty.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A narrower range for the second byte shuts out overlong forms and surrogates: E0 80 80 fails
    // against A0, and ED A0 80, which would be U+D800, fails against 9F.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // Likewise F0 needs 90 or more to reach U+10000, and F4 stops at 8F because Unicode ends at
    // U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // 80 to BF can only continue a sequence, C0 and C1 could only start overlong forms, and F5 up
    // lies beyond U+10FFFF.
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid; this also keeps the reads below
  // in bounds.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Builds the text piece by piece. A metric's Family call must come before its Samples, and Take
// comes last because it moves the text out.
class Writer {
 public:
  void Family(std::string_view name, std::string_view type,
              std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  void Sample(std::string_view name, const Labels& labels, int64_t value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      bool first = true;
      for (const auto& [label, text] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += label;
        out_ += "=\"";
        out_ += EscapeLabelValue(text);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }

  void Gauge(std::string_view name, std::string_view help, int64_t value) {
    Family(name, "gauge", help);
    Sample(name, {}, value);
  }

  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Prometheus treats an empty label value as no label at all, so an unrecorded version gets a word
// instead.
std::string VersionLabel(const std::string& version) {
  return version.empty() ? "unknown" : version;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const size_t length = Utf8SequenceLength(value);
    if (length == 0) {
      // Only one byte is dropped, so a valid character right after a broken start survives: E2 82
      // followed by a double quote gives two U+FFFD and then an escaped quote.
      out += kReplacementCharacter;
      value.remove_prefix(1);
      continue;
    }
    // The bytes of longer sequences are 0x80 or more, so the escape cases only meet one-byte
    // characters.
    switch (value[0]) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.append(value.substr(0, length));
    }
    value.remove_prefix(length);
  }
  return out;
}

std::string FormatPrometheusFile(const MetricsSnapshot& s) {
  Writer w;
  w.Family("zorvane_core_info", "gauge", "The running Core's version.");
  w.Sample("zorvane_core_info", {{"version", s.core_version}}, 1);
  w.Gauge("zorvane_core_pid", "Process id of the running Core.", s.core_pid);
  w.Gauge("zorvane_core_start_time_seconds",
          "When the running Core started, in Unix seconds.", s.core_start_time);
  w.Gauge("zorvane_core_epoch",
          "The Core's epoch, raised by one at every start of the Core.",
          s.epoch);

  w.Family("zorvane_core_state", "gauge",
           "The Core's state: 1 for the current one, 0 for the others.");
  // Set once the snapshot's state matches a listed one; otherwise that state gets a sample of its
  // own below, so exactly one sample is 1.
  bool listed = false;
  for (std::string_view state : kStates) {
    listed = listed || state == s.state;
    w.Sample("zorvane_core_state", {{"state", std::string(state)}},
             state == s.state ? 1 : 0);
  }
  if (!listed) w.Sample("zorvane_core_state", {{"state", s.state}}, 1);

  w.Gauge("zorvane_command_up", "1 while the Command runs, else 0.",
          s.command_up ? 1 : 0);
  w.Gauge("zorvane_command_pid",
          "Process id of the running Command; 0 when none runs.",
          s.command_up ? s.command_pid : 0);
  w.Family("zorvane_command_start_time_seconds", "gauge",
           "When the running Command started, in Unix seconds; no sample "
           "while none runs. Its uptime is time() minus this.");
  if (s.command_up && s.command_start_time) {
    w.Sample("zorvane_command_start_time_seconds", {}, *s.command_start_time);
  }
  w.Family("zorvane_command_info", "gauge",
           "The running Command's version; no sample while none runs.");
  if (s.command_up) {
    w.Sample("zorvane_command_info",
             {{"version", VersionLabel(s.command_version)}}, 1);
  }
  w.Family("zorvane_command_last_exit_code", "gauge",
           "Exit code of the Command that ended last under this Core; no "
           "sample before the first end.");
  if (s.last_exit_code) {
    w.Sample("zorvane_command_last_exit_code", {}, *s.last_exit_code);
  }
  w.Family("zorvane_command_restarts_total", "counter",
           "Starts of the Command by this Core after its first one: "
           "restarts, respawns and the starts of updated or rolled-back "
           "builds.");
  w.Sample("zorvane_command_restarts_total", {}, s.restarts);
  w.Gauge("zorvane_command_crash_count",
          "Consecutive runs of the Command shorter than 10 seconds.",
          s.crash_count);
  w.Gauge("zorvane_command_distress",
          "1 from the fourth consecutive crash until distress is cleared.",
          s.distress ? 1 : 0);
  w.Gauge("zorvane_command_gave_up",
          "1 while the Core has stopped restarting the Command after too "
          "many crashes.",
          s.gave_up ? 1 : 0);

  w.Family("zorvane_update_last_outcome", "gauge",
           "The newest update on record: 1 for its outcome, 0 for the "
           "others; no sample before the first update.");
  if (s.last_update) {
    const UpdateRecord& u = *s.last_update;
    // The samples share kind and versions and differ only in outcome: a rolled-back update shows 1
    // on that outcome and 0 on the other five.
    for (UpdateOutcome outcome : kOutcomes) {
      w.Sample("zorvane_update_last_outcome",
               {{"kind", std::string(ToString(u.Kind))},
                {"from_version", VersionLabel(u.FromVersion)},
                {"to_version", VersionLabel(u.ToVersion)},
                {"outcome", std::string(ToString(outcome))}},
               outcome == u.Outcome ? 1 : 0);
    }
  }
  w.Family("zorvane_update_last_id", "gauge",
           "Id of the newest update on record; ids rise by one per "
           "update. 0 before the first.");
  w.Sample("zorvane_update_last_id", {}, s.last_update ? s.last_update->Id : 0);
  w.Family("zorvane_updates_recorded", "gauge",
           "The updates in the Core's update history (the last 20), by "
           "outcome.");
  for (UpdateOutcome outcome : kOutcomes) {
    w.Sample("zorvane_updates_recorded",
             {{"outcome", std::string(ToString(outcome))}},
             s.updates_by_outcome[static_cast<size_t>(outcome)]);
  }
  return w.Take();
}

}  // namespace zorvane
