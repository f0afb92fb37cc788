#include "core/logging/core_events.h"

namespace zorvane {

namespace {

struct EventLine {
  std::string_view prefix;
  CoreEventReport report;
};

constexpr EventLine kEventLines[] = {
    {"[CORE] Service started successfully",
     {CoreEvent::kStarted, EventSeverity::kInformation}},
    // With or without "(was in conflict-avoidance mode)".
    {"[CORE] Service stopped",
     {CoreEvent::kStopped, EventSeverity::kInformation}},
    {"[CORE] Distress threshold reached",
     {CoreEvent::kDistress, EventSeverity::kError}},
    {"[CORE] Max crash count reached",
     {CoreEvent::kGaveUp, EventSeverity::kError}},
    // The verdicts of updates only: a start's first grace window, or a
    // crash loop, is no update.
    {"[CORE] Update kept: command ",
     {CoreEvent::kUpdateKept, EventSeverity::kInformation}},
    {"[CORE] Update rolled back: command ",
     {CoreEvent::kUpdateRolledBack, EventSeverity::kWarning}},
    {"[CORE] Update failed: command ",
     {CoreEvent::kUpdateFailed, EventSeverity::kError}},
    {"[CORE] UPDATE COMPLETE",
     {CoreEvent::kSelfUpdate, EventSeverity::kInformation}},
    {"[CORE] Self-update failed",
     {CoreEvent::kSelfUpdateFailed, EventSeverity::kWarning}},
};

}  // namespace

std::optional<CoreEventReport> CoreEventOf(std::string_view message) {
  for (const EventLine& line : kEventLines) {
    if (message.starts_with(line.prefix)) return line.report;
  }
  return std::nullopt;
}

}  // namespace zorvane
