#include "core/metrics/metrics_file.h"

#include "core/state/atomic_file.h"

namespace zorvane {

MetricsFile::MetricsFile(std::string path,
                         std::function<MetricsSnapshot()> snapshot,
                         Logger& logger)
    : path_(std::move(path)), snapshot_(std::move(snapshot)), logger_(logger) {}

void MetricsFile::Changed() {
  MutexLock lock(signal_mu_);
  pending_ = true;
  signal_.NotifyAll();
}

void MetricsFile::Close() {
  MutexLock lock(signal_mu_);
  closed_ = true;
  signal_.NotifyAll();
}

void MetricsFile::Run() {
  for (;;) {
    {
      MutexLock lock(signal_mu_);
      signal_.Wait(signal_mu_, [this]() REQUIRES(signal_mu_) {
        return pending_ || closed_;
      });
      if (closed_) return;
      // Cleared before the snapshot: a change made while it is taken asks
      // for another.
      pending_ = false;
    }
    // Logged by WriteNow; the next change tries again.
    WriteNow().Ignore();
  }
}

Error MetricsFile::WriteNow() {
  MutexLock lock(write_mu_);
  std::string text = FormatPrometheusFile(snapshot_());
  if (has_written_ && text == written_) return {};
  // Monitoring needs no power-cut durability: the next change rewrites it.
  Error err = ReplaceFileContents(path_, text, RenameDurability::kProcessCrash);
  if (err && !err.Is(ErrorKind::kNotDurable)) {
    if (!failing_) {
      logger_.LogWarning("[CORE] Cannot write the metrics file: ", err);
    }
    failing_ = true;
    return err;
  }
  failing_ = false;
  written_ = std::move(text);
  has_written_ = true;
  return {};
}

}  // namespace zorvane
