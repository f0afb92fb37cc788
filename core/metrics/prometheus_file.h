#ifndef ZORVANE_CORE_METRICS_PROMETHEUS_FILE_H_
#define ZORVANE_CORE_METRICS_PROMETHEUS_FILE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/supervision/update_record.h"

namespace zorvane {

// The name of the metrics file in the base directory, where a textfile
// collector of node_exporter or windows_exporter reads it.
inline constexpr std::string_view kMetricsFileName = "zorvane-core.prom";

// What the metrics file tells, taken at one moment.
struct MetricsSnapshot {
  std::string core_version;
  int64_t core_pid = 0;
  // Unix seconds.
  int64_t core_start_time = 0;
  int64_t epoch = 0;
  // The state as zorvane-ctl status shows it (a CoreState's name).
  std::string state;

  bool command_up = false;
  int64_t command_pid = 0;
  // Unix seconds; none while no Command runs.
  std::optional<int64_t> command_start_time;
  // As recorded for the owned Command; empty when none is.
  std::string command_version;
  std::optional<int64_t> last_exit_code;
  // Starts of the Command by this Core after its first one.
  int64_t restarts = 0;
  int64_t crash_count = 0;
  bool distress = false;
  bool gave_up = false;

  // The newest update on record; none before the first.
  std::optional<UpdateRecord> last_update;
  // The updates on record by outcome, indexed by UpdateOutcome.
  std::array<int64_t, 6> updates_by_outcome{};

  friend bool operator==(const MetricsSnapshot&,
                         const MetricsSnapshot&) = default;
};

// The snapshot in the Prometheus text exposition format: for each metric a
// HELP and a TYPE line, then its samples, each line ending in a line feed.
// Every name begins with "zorvane_"; label values are escaped and made
// valid UTF-8. Pure: the same snapshot always gives the same text.
std::string FormatPrometheusFile(const MetricsSnapshot& snapshot);

// `value` as the text between the quotes of a label value: backslash, double
// quote and line feed escaped as \\, \" and \n, and every byte that is not
// part of valid UTF-8 replaced by U+FFFD (a scraper refuses such a value).
std::string EscapeLabelValue(std::string_view value);

}  // namespace zorvane

#endif  // ZORVANE_CORE_METRICS_PROMETHEUS_FILE_H_
