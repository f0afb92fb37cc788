#include "core/version_probe.h"

#include <cctype>
#include <sstream>

namespace zorvane {
namespace {

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  while (end > begin &&
         std::isspace(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool ParseVersion(const std::string& output, std::string* version) {
  std::istringstream words(output);
  std::string word;
  for (int i = 0; i < 3; ++i) {
    if (!(words >> word)) return false;
  }
  if (word.find('.') == std::string::npos) return false;
  *version = word;
  return true;
}

std::string ProbeVersion(ProcessLauncher& launcher, Logger& logger,
                         const std::string& path,
                         std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.program = path;
  spec.args = {"-version"};
  spec.capture_stdout = true;
  // Whatever the probe starts is held with it and ends with it.
  spec.contain = true;
  auto started = launcher.Start(spec);
  if (!started.ok()) {
    logger.LogDebug("[CORE] Could not extract version from binary: ",
                    started.error());
    return std::string(kUnknownVersion);
  }
  std::unique_ptr<Process>& probe = *started;
  auto code = probe->WaitFor(limit);
  if (!code.ok()) {
    // A probe that does not answer must not hold up the spawn for ever.
    probe->TerminateTree().Ignore();
    probe->Wait().error().Ignore();
    logger.LogDebug("[CORE] Could not extract version from binary: ",
                    code.error());
    return std::string(kUnknownVersion);
  }
  // The probe has ended; a child it left may hold its output open, so take
  // what is there without waiting, and end that child.
  std::string output = Trim(probe->TakeStdout());
  probe->TerminateTree().Ignore();
  if (*code != 0) {
    logger.LogDebug(
        "[CORE] Could not extract version from binary: exit status ", *code);
    return std::string(kUnknownVersion);
  }
  std::string version;
  if (!ParseVersion(output, &version)) {
    logger.LogDebug("[CORE] Could not parse version from output: ", output);
    return std::string(kUnknownVersion);
  }
  return version;
}

}  // namespace zorvane
