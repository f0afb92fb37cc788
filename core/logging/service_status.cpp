/*
 * Turns log lines into a short status text by matching fixed prefixes and, for one line, a suffix.
 * Update keeps two things between calls, the current activity and the distress flag, so each text
 * it returns joins what earlier lines set with what this one changes. A line that matches nothing
 * leaves both as they were and yields no text. The wording matched here must stay equal to the
 * wording logged, or the status stops following that event.
 */
#include "core/logging/service_status.h"

#include "platform/service_host.h"

namespace zorvane {

namespace {

// The decimal number at the start of `text`, as written there.
std::string_view LeadingNumber(std::string_view text) {
  // Stays 0, giving an empty view, when `text` is empty or starts with a non-digit.
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return text.substr(0, n);
}

}  // namespace

std::optional<std::string> ServiceStatusText::Update(std::string_view message) {
  constexpr std::string_view kSpawned = "[CORE] Command spawned: PID=";
  if (message.starts_with(kSpawned)) {
    std::string_view rest = message.substr(kSpawned.size());
    std::string_view pid = LeadingNumber(rest);
    const size_t at = rest.find(" epoch=");
    // Checked before activity_ is touched, so a line without a PID or an epoch field leaves the
    // last status standing.
    if (pid.empty() || at == std::string_view::npos) return std::nullopt;
    // 7 is the length of " epoch=": "PID=41 epoch=3" ends as "supervising pid 41, epoch 3".
    std::string_view epoch = LeadingNumber(rest.substr(at + 7));
    activity_ =
        "supervising pid " + std::string(pid) + ", epoch " + std::string(epoch);
  } else if (message.starts_with("[CORE] Service starting")) {
    activity_ = "starting";
  } else if (message.starts_with("[CORE] Supervisor starting")) {
    activity_ = "starting: claiming the pipe";
  } else if (message.starts_with("[CORE] ") &&
             message.ends_with(" - retrying until the name is free")) {
    activity_ = std::string(kServiceWaitingPrefix) +
                " for another program to let go of the pipe";
  } else if (message.starts_with("[CORE] Establishing clean slate")) {
    activity_ = "starting: ending the Commands left running";
  } else if (message.starts_with("[CORE] IPC server started on")) {
    activity_ = "starting: spawning the Command";
  } else if (message.starts_with("[CORE] Supervisor fully initialized")) {
    // Started without a Command to show for it.
    if (!activity_.starts_with("starting")) return std::nullopt;
    activity_ = "running";
  } else if (message.starts_with("[CORE] Service stopping")) {
    activity_ = "stopping";
  } else if (message.starts_with("[CORE] Supervisor stopping")) {
    activity_ = "stopping: ending the Command";
  } else if (message.starts_with("[CORE] Service stopped")) {
    activity_ = "stopped";
  } else if (message.starts_with("[CORE] Command exited:")) {
    activity_ = "waiting to restart the Command";
  } else if (message.starts_with(
                 "[CORE] Cannot spawn Command: binary not found")) {
    activity_ = "no Command binary: awaiting install";
  } else if (message.starts_with("[CORE] Max crash count reached")) {
    activity_ = "gave up after 5 crashes";
  } else if (message.starts_with("[CORE] Distress threshold reached")) {
    distress_ = true;
  } else if (message.starts_with("[CORE] Distress flag cleared")) {
    distress_ = false;
  } else {
    return std::nullopt;
  }
  // Distress can be raised before any activity is known; this keeps the text from starting with a
  // comma.
  if (activity_.empty()) return distress_ ? "distress" : "";
  return activity_ + (distress_ ? ", distress" : "");
}

}  // namespace zorvane
