/*
 * Reads the service manager's report on its restart policy, turns it into one verdict and repairs
 * the policy where the verdict calls for it. EnsureRecoveryConfig queries the installer,
 * JudgeRecoveryReport picks the parser for the report's format, and the verdict decides between
 * Repair and a log line. The parsers are pure functions of the text, so they can be tried without
 * a service manager. Failures end in the log and are not returned to the caller.
 */
#include "core/service/recovery_config.h"

#include <optional>
#include <vector>

#include "core/service/core_service.h"

namespace zorvane {

namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The value of the line "key=value" in `text`, if there is one.
std::optional<std::string_view> PropertyValue(std::string_view text,
                                              std::string_view key) {
  // The key must start the line and be followed directly by '=', so asking for "Restart" does not
  // pick up "RestartUSec=5s". The first match wins, and "key=" gives an empty value, which differs
  // from no value.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    // Without this a report with CRLF line ends would give "no\r", which equals none of the words
    // the judges compare with.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    begin = end + 1;
  }
  return std::nullopt;
}

void Repair(Logger& logger, ServiceInstaller& installer,
            const std::string& service_name) {
  logger.LogInfo("[CORE] Repairing SCM recovery configuration...");
  if (Error err = installer.RepairRecoverySettings(service_name)) {
    logger.LogError("[CORE] Failed to repair SCM recovery: ", err);
    return;
  }
  logger.LogInfo("[CORE] SCM recovery config repaired: ", kRecoveryActions);
}

}  // namespace

RecoveryVerdict JudgeScQfailureReport(std::string_view text) {
  // This test comes first, so even a text that is no report at all gets kNoRestart when the word
  // is absent, and a repair follows.
  if (!Contains(text, "RESTART")) return RecoveryVerdict::kNoRestart;
  // Without the section header the text is not a report we can read.
  if (!Contains(text, "FAILURE_ACTIONS") || !Contains(text, ": ")) {
    return RecoveryVerdict::kInOrder;
  }
  // The digit comes right after "= ", so a delay of 5000 does not match. One restart action with a
  // zero delay is enough.
  if (Contains(text, "RESTART -- Delay = 0"))
    return RecoveryVerdict::kZeroDelay;
  return RecoveryVerdict::kInOrder;
}

RecoveryVerdict JudgeSystemdRecoveryReport(std::string_view text) {
  std::optional<std::string_view> load = PropertyValue(text, "LoadState");
  // Must be asked before Restart: systemd also shows default properties for a unit it cannot find,
  // and "Restart=no" among them would lead to a repair of a service that does not exist.
  if (load && *load == "not-found") return RecoveryVerdict::kNotInstalled;
  std::optional<std::string_view> restart = PropertyValue(text, "Restart");
  if (!restart || *restart == "no") return RecoveryVerdict::kNoRestart;
  std::optional<std::string_view> delay = PropertyValue(text, "RestartUSec");
  // Only a bare "0" counts. A value with a unit, such as "5s", or a missing line leaves the policy
  // in order.
  if (delay && *delay == "0") return RecoveryVerdict::kZeroDelay;
  return RecoveryVerdict::kInOrder;
}

RecoveryVerdict JudgeFailureActionsReport(std::string_view text) {
  std::optional<std::string_view> actions = PropertyValue(text, "actions");
  if (!actions) return RecoveryVerdict::kInOrder;
  // "type/delay" pairs, joined by '/'.
  std::vector<std::string_view> parts;
  // "restart/5000/restart/0" becomes restart, 5000, restart, 0: types at even positions, each
  // followed by its delay. An empty value gives no parts and so ends as kNoRestart.
  for (std::string_view rest = *actions; !rest.empty();) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size()
                                                       : slash + 1);
  }
  bool restarts = false;
  bool zero_delay = false;
  for (size_t i = 0; i < parts.size(); i += 2) {
    // The delay of another action does not matter: "restart/5000/none/0" is not a zero delay. A
    // last "restart" without a delay still counts as a restart.
    if (parts[i] != "restart") continue;
    restarts = true;
    if (i + 1 < parts.size() && parts[i + 1] == "0") zero_delay = true;
  }
  if (!restarts) return RecoveryVerdict::kNoRestart;
  if (zero_delay) return RecoveryVerdict::kZeroDelay;
  std::optional<std::string_view> failed_starts =
      PropertyValue(text, "failed_starts");
  // Asked last, so a missing restart or a zero delay is named first. A report without this line is
  // taken as covering failed starts.
  if (failed_starts && *failed_starts == "no") {
    return RecoveryVerdict::kFailedStartsNotCovered;
  }
  return RecoveryVerdict::kInOrder;
}

RecoveryVerdict JudgeRecoveryReport(const RecoveryReport& report) {
  switch (report.format) {
    case RecoveryReportFormat::kScQfailure:
      return JudgeScQfailureReport(report.text);
    case RecoveryReportFormat::kSystemdShow:
      return JudgeSystemdRecoveryReport(report.text);
    case RecoveryReportFormat::kFailureActions:
      return JudgeFailureActionsReport(report.text);
  }
  // Reached only by a format value outside the cases above; like other unreadable reports it
  // causes no repair.
  return RecoveryVerdict::kInOrder;
}

void EnsureRecoveryConfig(Logger& logger, ServiceInstaller& installer,
                          const std::string& service_name) {
  Result<RecoveryReport> report = installer.QueryRecoverySettings(service_name);
  if (!report.ok()) {
    logger.LogWarning("[CORE] Failed to query SCM failure config: ",
                      report.error());
    // Without a report there is nothing to judge, so the policy is applied outright instead of
    // being left unknown.
    if (Error err = installer.ConfigureRecoveryActions(service_name)) {
      logger.LogError("[CORE] Failed to configure SCM recovery: ", err);
    } else {
      logger.LogInfo("[CORE] SCM recovery config applied");
    }
    return;
  }
  switch (JudgeRecoveryReport(*report)) {
    case RecoveryVerdict::kNoRestart:
      logger.LogWarning("[CORE] SCM recovery not configured for restart");
      Repair(logger, installer, service_name);
      return;
    case RecoveryVerdict::kZeroDelay:
      logger.LogWarning("[CORE] SCM recovery delay is 0ms, needs repair");
      Repair(logger, installer, service_name);
      return;
    case RecoveryVerdict::kFailedStartsNotCovered:
      logger.LogWarning(
          "[CORE] SCM recovery does not cover failed starts, needs repair");
      Repair(logger, installer, service_name);
      return;
    case RecoveryVerdict::kInOrder:
      logger.LogDebug("[CORE] SCM recovery config verified OK");
      return;
    case RecoveryVerdict::kNotInstalled:
      // A repair would leave a drop-in for a unit nobody installed.
      logger.LogInfo("[CORE] Service ", service_name,
                     " is not installed - recovery settings not checked");
      return;
  }
}

// The installer lives only for this call, which works on the calling thread until the check and
// any repair are done. The logger must outlive it.
void EnsureSCMRecoveryConfig(Logger& logger) {
  std::unique_ptr<ServiceInstaller> installer = NewSystemServiceInstaller();
  EnsureRecoveryConfig(logger, *installer, GetServiceConfig().name);
}

}  // namespace zorvane
