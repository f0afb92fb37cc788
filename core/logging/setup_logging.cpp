/*
 * Builds the process's Logger around one sink, the console or a rotating file on the real clock.
 * The Logger is handed ownership of the sink, and `base_dir` plays no part when `console` is set.
 */
#include "core/logging/setup_logging.h"

#include "core/logging/rotating_writer.h"
#include "platform/file.h"

namespace zorvane {

std::unique_ptr<Logger> SetupLogging(const std::string& base_dir,
                                     const std::string& level_word,
                                     bool console) {
  LogLevel level = ParseLevel(level_word);
  if (console) {
    return std::make_unique<Logger>(level, std::make_unique<ConsoleSink>());
  }
  RotatingWriterSettings settings;
  settings.path = JoinPath(base_dir, kLogFileName);
  return std::make_unique<Logger>(
      level, std::make_unique<RotatingWriter>(settings, RealClock()));
}

}  // namespace zorvane
