/*
 * Decides whether a file may be changed by anyone beyond a short list of accounts.
 * CheckOnlyAdministratorsCanChange reads the path's owner and DACL, turns them into an
 * ObjectSecurity with SIDs as text, and leaves the judgement to FindUntrustedWriter. An empty
 * Error means no objection; a failed read of the attributes or the security descriptor is an Error
 * as well.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/file.h"
#include "platform/win/win_util.h"
#include "platform/write_access.h"

namespace zorvane {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

std::string SidText(PSID sid) {
  wchar_t* raw = nullptr;
  // The placeholder equals no real SID, so an owner that cannot be read is refused.
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &raw)) return "(no SID)";
  std::unique_ptr<wchar_t, LocalFreer> text(raw);
  return Narrow(text.get());
}

// The account this process runs as, which the decision accepts besides its fixed list. Empty when
// the token cannot be read, and then no extra account is accepted.
std::string SelfSid() {
  std::vector<BYTE> sid = TokenUserSid(::GetCurrentProcess());
  if (sid.empty()) return {};
  return SidText(sid.data());
}

// The entries of `dacl` as the decision reads them.
std::vector<AccessEntry> EntriesOf(PACL dacl) {
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) continue;
    const auto* header = static_cast<ACE_HEADER*>(raw);
    AccessEntry entry;
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      // The condition of a callback entry is not evaluated: the entry counts as if it always
      // granted its mask.
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // Both begin with the header, the mask and the SID.
        const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        entry.mask = ace->Mask;
        entry.sid = SidText(const_cast<DWORD*>(&ace->SidStart));
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Never set on files; counted as a grant of everything to someone
        // unknown rather than decoded.
        entry.mask = ~0u;
        entry.sid = "an object entry";
        break;
      default:
        entry.allow = false;  // denials, audits, labels grant nothing
        break;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

Error CheckOnlyAdministratorsCanChange(const std::string& path) {
  // The wide calls below stop at the first NUL and would look at a different, shorter path.
  if (Error err = CheckPathHasNoNul("stat", path)) return err;
  const std::wstring wide = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return LastWinError("stat " + path);
  }
  // The attributes are those of the link itself, not of its target, so a link is refused rather
  // than followed.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Error::Msg(path + ": a symbolic link or other reparse point");
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD code = ::GetNamedSecurityInfoW(
      wide.c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
      &dacl, nullptr, &raw);
  if (code != ERROR_SUCCESS) return WinError("read security of " + path, code);
  // `owner` and `dacl` point into this one block. They must not be freed themselves, nor used
  // after it goes.
  std::unique_ptr<void, LocalFreer> descriptor(raw);
  ObjectSecurity security;
  security.owner_sid = SidText(owner);
  // A null DACL grants everyone full access while an empty one grants nobody any, so the
  // difference has to reach the decision.
  security.has_dacl = dacl != nullptr;
  if (dacl != nullptr) security.entries = EntriesOf(dacl);
  const std::string why = FindUntrustedWriter(security, SelfSid());
  if (!why.empty()) return Error::Msg(path + ": " + why);
  return {};
}

}  // namespace zorvane
