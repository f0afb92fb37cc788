#ifndef ZORVANE_CORE_LOGGING_SETUP_LOGGING_H_
#define ZORVANE_CORE_LOGGING_SETUP_LOGGING_H_

#include <memory>
#include <string>

#include "core/logging/logger.h"

namespace zorvane {

// The log file's name in the base directory.
inline constexpr char kLogFileName[] = "core.log";

// Makes the process's logger at the level named by `level_word` (any case;
// info for a word that is not a level). `console` writes to standard output;
// otherwise lines go to core.log in `base_dir`, rotated at 5 MiB with ten
// gzip-compressed backups kept for at most 30 days. The file is opened by
// the first message.
std::unique_ptr<Logger> SetupLogging(const std::string& base_dir,
                                     const std::string& level_word,
                                     bool console);

}  // namespace zorvane

#endif  // ZORVANE_CORE_LOGGING_SETUP_LOGGING_H_
