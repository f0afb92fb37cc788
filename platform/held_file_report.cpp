/*
 * Passes held-file waits to one process-wide callback, if set.
 */
#include <atomic>

#include "platform/file.h"

namespace zorvane {
namespace {

std::atomic<HeldFileReporter> g_reporter{nullptr};

}  // namespace

void SetHeldFileReporter(HeldFileReporter reporter) { g_reporter = reporter; }

void ReportHeldFileWait(const HeldFileWait& wait) {
  // A single load, so the pointer tested is the one called.
  if (HeldFileReporter reporter = g_reporter.load()) reporter(wait);
}

}  // namespace zorvane
