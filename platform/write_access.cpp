/*
 * Judges an object's owner and access entries without system calls. FindUntrustedWriter returns
 * the first reason to object, or an empty string: the owner is tested first, then the presence of
 * a DACL, then each entry that grants write rights.
 */
#include "platform/write_access.h"

namespace zorvane {
namespace {

constexpr std::string_view kTrustedSids[] = {
    "S-1-5-18",      // LocalSystem
    "S-1-5-32-544",  // BUILTIN\Administrators
    // NT SERVICE\TrustedInstaller
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
};

constexpr std::string_view kOwnerRights = "S-1-3-4";

bool Trusted(std::string_view sid, std::string_view self_sid) {
  // Without the emptiness test, an unknown own SID would match an entry whose SID is empty.
  if (!self_sid.empty() && sid == self_sid) return true;
  for (std::string_view trusted : kTrustedSids) {
    if (sid == trusted) return true;
  }
  return false;
}

}  // namespace

std::string FindUntrustedWriter(const ObjectSecurity& security,
                                std::string_view self_sid) {
  if (!Trusted(security.owner_sid, self_sid)) {
    // An owner may always rewrite the DACL.
    return "owned by " + security.owner_sid;
  }
  if (!security.has_dacl) return "no DACL: everyone may change it";
  for (const AccessEntry& entry : security.entries) {
    // An inherit-only entry applies to children, not to this object. Denials are skipped, not
    // subtracted from grants, so a write grant to Everyone still yields "S-1-1-0 may change it".
    if (!entry.allow || entry.inherit_only) continue;
    if ((entry.mask & kWriteTypeRights) == 0) continue;
    // OWNER RIGHTS stands for the owner, trusted by now.
    if (entry.sid == kOwnerRights) continue;
    if (!Trusted(entry.sid, self_sid)) return entry.sid + " may change it";
  }
  return {};
}

}  // namespace zorvane
