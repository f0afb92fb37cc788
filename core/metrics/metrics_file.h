#ifndef ZORVANE_CORE_METRICS_METRICS_FILE_H_
#define ZORVANE_CORE_METRICS_METRICS_FILE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "core/logging/logger.h"
#include "core/metrics/prometheus_file.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace zorvane {

// Keeps the metrics file (zorvane-core.prom) current. A change is signalled
// by Changed(), which never waits for I/O or for another lock, so any thread
// may call it while holding any of the Core's locks. The writer, on a thread
// of its own (Run), then takes a fresh snapshot and replaces the file
// atomically, only when its text differs from the last one written: a burst
// of changes costs one snapshot, and a change that leaves the text as it was
// costs no write.
//
// Locking: write_mu_ is held across a snapshot and its write, so the newest
// snapshot is always the last written; it is taken before every lock that
// `snapshot` takes, and never by Changed(). signal_mu_ is innermost.
class MetricsFile {
 public:
  // `snapshot` is called on the writer's thread, or on WriteNow's caller's,
  // with no lock of this class but write_mu_ held. `logger` must outlive
  // the object.
  MetricsFile(std::string path, std::function<MetricsSnapshot()> snapshot,
              Logger& logger);
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  // Asks the writer for a new snapshot. Any thread, any lock held.
  void Changed() EXCLUDES(signal_mu_);

  // The writer: writes at once, then after every Changed(), until Close().
  void Run() EXCLUDES(signal_mu_, write_mu_);
  // Ends Run after the write it is making. Any thread.
  void Close() EXCLUDES(signal_mu_);

  // Takes a snapshot and writes it, if its text changed, on the caller's
  // thread. A failure is logged as a warning (once until a write succeeds)
  // and returned.
  Error WriteNow() EXCLUDES(write_mu_);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const std::function<MetricsSnapshot()> snapshot_;
  Logger& logger_;

  Mutex write_mu_ ACQUIRED_BEFORE(signal_mu_);
  // The text the file holds, as this object last wrote it.
  std::string written_ GUARDED_BY(write_mu_);
  bool has_written_ GUARDED_BY(write_mu_) = false;
  bool failing_ GUARDED_BY(write_mu_) = false;

  Mutex signal_mu_;
  CondVar signal_;
  bool pending_ GUARDED_BY(signal_mu_) = true;
  bool closed_ GUARDED_BY(signal_mu_) = false;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_METRICS_METRICS_FILE_H_
