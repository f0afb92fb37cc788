/*
 * Lists the running processes that bear the Command's image name and kills those the caller's
 * ownership record does not cover. After the listing, EnforceOwnership takes one of three paths:
 * with no owned pid it kills every listed process, with matching epochs it spares the owned pid,
 * and with differing epochs it kills them all and asks for a respawn. Nothing here starts a
 * process; the caller acts on the returned result.
 */
#include "core/enforcer/process_enforcer.h"

#include "platform/file.h"

namespace zorvane {

std::string CommandImageName() {
  return "zorvane-command" + std::string(kExeSuffix);
}

ProcessEnforcer::ProcessEnforcer(Logger& logger, ProcessTable& table)
    : logger_(logger), table_(table) {}

Result<std::vector<int64_t>> ProcessEnforcer::findCommandProcesses() {
  return table_.ListByImage(CommandImageName());
}

Error ProcessEnforcer::killProcess(int64_t pid) {
  return table_.KillTree(pid, CommandImageName());
}

int64_t ProcessEnforcer::KillAllCommandProcesses() {
  auto pids = findCommandProcesses();
  if (!pids.ok()) {
    logger_.LogWarning("[CORE] Failed to enumerate Command processes: ",
                       pids.error());
    return 0;
  }
  for (int64_t pid : *pids) {
    logger_.LogInfo("[CORE] ENFORCER: Killing pre-existing process PID=", pid);
    killProcess(pid).Ignore();
  }
  return static_cast<int64_t>(pids->size());
}

EnforcementResult ProcessEnforcer::EnforceOwnership(
    int64_t owned_pid, int64_t owned_epoch, int64_t current_epoch,
    const std::function<bool()>& still_owned,
    const std::function<bool()>& owned_runs) {
  EnforcementResult result;
  auto pids = findCommandProcesses();
  if (!pids.ok()) {
    // An unreadable list says nothing about the owned Command: it may still
    // run, so nothing is killed and nothing is respawned.
    logger_.LogWarning("[CORE] Enforcement failed to enumerate processes: ",
                       pids.error());
    return result;
  }
  // Without a still_owned callback every kill is allowed. A refusal marks the captured result, so
  // each loop can return it at once with the kills made so far still counted.
  auto may_kill = [&] {
    if (!still_owned || still_owned()) return true;
    result.aborted = true;
    return false;
  };

  // Pid 0 means no owned process. The respawn flag stays false on this path, since there is no
  // owned Command to replace.
  if (owned_pid == 0) {
    for (int64_t pid : *pids) {
      if (!may_kill()) return result;
      logger_.LogWarning(
          "[CORE] ENFORCER: Killing orphan process (no ownership) PID=", pid);
      killProcess(pid).Ignore();
      ++result.kills;
    }
    return result;
  }

  if (owned_epoch == current_epoch) {
    bool found = false;
    for (int64_t pid : *pids) {
      if (pid == owned_pid) {
        found = true;
        continue;
      }
      if (!may_kill()) return result;
      logger_.LogWarning("[CORE] ENFORCER: Killing rogue process PID=", pid,
                         " (owned=", owned_pid, ")");
      killProcess(pid).Ignore();
      ++result.kills;
    }
    // Owning 40 with 12 and 40 listed kills 12 and asks for nothing more; with only 12 listed,
    // respawn is set unless owned_runs answers true.
    if (!found && owned_runs && owned_runs()) {
      logger_.LogDebug("[CORE] ENFORCER: Owned process PID=", owned_pid,
                       " is not listed but runs");
    } else if (!found) {
      logger_.LogWarning("[CORE] ENFORCER: Owned process PID=", owned_pid,
                         " not found - clearing state");
      result.respawn = true;
    }
    if (result.kills > 0) {
      logger_.LogInfo("[CORE] ENFORCER: Killed ", result.kills,
                      " unauthorized process(es)");
    }
    return result;
  }

  logger_.LogWarning("[CORE] ENFORCER: Epoch mismatch (owned=", owned_epoch,
                     ", current=", current_epoch, ") - killing all");
  // The owned pid is not spared here. The respawn flag is set only after the whole loop, so an
  // aborted pass never asks for one.
  for (int64_t pid : *pids) {
    if (!may_kill()) return result;
    logger_.LogWarning("[CORE] ENFORCER: Killing stale epoch process PID=",
                       pid);
    killProcess(pid).Ignore();
    ++result.kills;
  }
  result.respawn = true;
  return result;
}

}  // namespace zorvane
